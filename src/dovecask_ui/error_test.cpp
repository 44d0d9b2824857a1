// The user sentences: every node error, recovery case and I/O error to its sentence, its warning and the warning's
// err field, checked against the log records; and the word "locked" in exactly one sentence.
#include "dovecask_ui/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "dovecask_core/identity.hpp"
#include "dovecask_core/pairing.hpp"
#include "dovecask_core/records.hpp"
#include "dovecask_core/recovery.hpp"
#include "dovecask_core/sealing.hpp"
#include "dovecask_core/vault_error.hpp"
#include "dovecask_node/error.hpp"
#include "dovecask_ui/sentences.hpp"

namespace dovecask::ui {
namespace {

namespace core = dovecask::core;
using node::NodeError;
using Rec = core::RecoveryError;

// Used to set up each capture and as the expected target, so it must match the logger name in
// error.cpp.
constexpr std::string_view kTarget = "dovecask_ui::desktop::error";

// The expected outcome of one conversion. An empty phrase means that nothing may be logged.
struct SentenceRow {
  std::string_view sentence;
  std::optional<std::string_view> phrase;
};

// What one conversion logged: nothing, or exactly one warning "<phrase> err=<cause>" at the shell's target.
bool listed(std::string_view sentence) {
  // Ties the conversions to kAll: a sentence returned here but absent from that list would escape
  // the wording checks that walk it.
  return std::find(sentences::kAll.begin(), sentences::kAll.end(), sentence) != sentences::kAll.end();
}

// Checks the full log effect of one conversion. The cause is the error's own text, so a warning
// such as "file problem" must end with "err=" and exactly that text.
void expect_logged(const base::testing::LogCapture& cap, std::optional<std::string_view> phrase,
                   const std::string& cause) {
  const auto records = cap.records();
  if (!phrase) {
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(records.empty()) << records.front().text;
    return;
  }
  // Stops this helper before records[0] is read from an empty list. An ASSERT returns only from
  // the function it stands in, so the calling test goes on.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, kTarget);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].text, std::string(*phrase) + " err=" + cause);
}

// A fixed id with bytes 1, 2, 3 and then zeros; the folder error below reuses the same bytes.
core::FileId sentence_file_id() { return core::FileId::from_bytes(std::array<uint8_t, 16>{1, 2, 3}); }

TEST(UiErrorTest, EveryNodeErrorIndexToItsSentenceAndWarning) {
  namespace s = sentences;
  const auto id = sentence_file_id();
  // One error for each variant, in the order of NodeError's index. The rows below pair with it by
  // position, so a new variant needs an entry at the same place in both.
  const std::vector<NodeError> errors = {
      NodeError::vault(core::VaultError::store("no space left")),
      NodeError::record(core::RecordError(core::RecordError::TooLarge)),
      NodeError::identity(core::IdentityError(core::IdentityError::InvalidSignature)),
      NodeError::seal(core::SealError(core::SealError::OpenFailed)),
      NodeError::recovery(Rec(Rec::Checksum)),
      NodeError::pairing(core::PairingError(core::PairingError::InvalidMessage)),
      NodeError(NodeError::NotMember),
      NodeError::io(std::error_code(EIO, std::generic_category())),
      NodeError::storage("page checksum mismatch"),
      NodeError(NodeError::KeyFileProtected),
      NodeError(NodeError::WrongBootPin),
      NodeError(NodeError::AlreadyMember),
      NodeError(NodeError::NotSetUp),
      NodeError(NodeError::NotPrimary),
      NodeError(NodeError::BadInvite),
      NodeError(NodeError::CodeMismatch),
      NodeError(NodeError::InviteExpired),
      NodeError(NodeError::PairingCancelled),
      NodeError(NodeError::PairingBusy),
      NodeError(NodeError::PairingFailed),
      NodeError::network("connection lost"),
      NodeError(NodeError::NoVault),
      NodeError::no_such_folder(core::FolderId::from_bytes(id.bytes())),
      NodeError::no_such_file(id),
      NodeError::file_timeout(id),
  };
  // Most sentences are spelled out, so a changed wording fails here. Row 4 is the wrapped Checksum
  // error: it gets the card typo sentence and no warning, because the inner error decides and not
  // the fact that it was wrapped.
  const SentenceRow rows[] = {
      {s::kStorage, "storage problem"},
      {s::kInternal, "internal error"},
      {s::kInternal, "internal error"},
      {s::kInternal, "internal error"},
      {s::kCardTypo, std::nullopt},
      {s::kInternal, "internal error"},
      {"That device isn't part of your DoveCask.", std::nullopt},
      {s::kStorage, "storage problem"},
      {"DoveCask couldn't read or write its files on this computer.", "storage problem"},
      {"Your vault is locked. Unlock it first.", std::nullopt},
      {"That didn't unlock your vault. Try again.", std::nullopt},
      {"This computer already has a DoveCask.", std::nullopt},
      {"There's no DoveCask on this computer yet.", std::nullopt},
      {"Only your main computer can add or remove devices and make recovery cards.", std::nullopt},
      {"That pairing text isn't complete. Copy the whole line shown on your other device.", std::nullopt},
      {"That code didn't match. Check the 6 digits on your other device.", std::nullopt},
      {"That pairing code expired or was used too many times. Start again on your other device.", std::nullopt},
      {"Pairing was cancelled.", std::nullopt},
      {"Another device is pairing right now. Try again in a moment.", std::nullopt},
      {"Couldn't reach your other device. Make sure it's on and connected, then try again.", "connection problem"},
      {"Couldn't reach your other device. Make sure it's on and connected, then try again.", "connection problem"},
      {"Your vault isn't open yet.", std::nullopt},
      {"That folder isn't on this computer yet.", std::nullopt},
      {"That file isn't on this computer yet. It will appear once your devices have synced.", std::nullopt},
      {"That file isn't on this computer yet. It will appear once your devices have synced.", std::nullopt},
  };
  // Both lengths must equal the variant count before the loop runs. A variant added without its
  // entries stops the test here, and rows[i] stays in range.
  ASSERT_EQ(errors.size(), node::kNodeErrorVariants);
  ASSERT_EQ(std::size(rows), node::kNodeErrorVariants);
  // Rows 0 and 1 use constants, so their wording is pinned here once for the rows that share them.
  EXPECT_EQ(rows[0].sentence, "DoveCask couldn't read or write its files on this computer.");
  EXPECT_EQ(rows[1].sentence, "Something went wrong. Please try again.");
  for (size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(i);
    // Proves that the list is in index order. Without it, two swapped errors would be compared
    // with each other's rows.
    ASSERT_EQ(errors[i].index(), i);
    const std::string cause = errors[i].to_string();
    // The capture must exist before the conversion that logs. Making one per round keeps the
    // records of one error apart from the next.
    base::testing::LogCapture cap({std::string(kTarget)});
    const UiError ui = to_ui_error(errors[i]);
    EXPECT_EQ(ui.sentence(), rows[i].sentence);
    EXPECT_TRUE(listed(ui.sentence()));
    expect_logged(cap, rows[i].phrase, cause);
  }
}

TEST(UiErrorTest, EveryRecoveryCaseToItsSentenceAndWarning) {
  // In the order of the kind enum, which the loop checks by casting each kind to its number. Some
  // cases are built with details, such as the PIN length 6, that reach the error's text but not
  // the choice of row.
  const std::vector<Rec> errors = {
      Rec(Rec::Random, "system random number generator unavailable: getrandom failed"),
      Rec(Rec::Identity, base::AnyError(core::IdentityError(core::IdentityError::InvalidPublicKey))),
      Rec(Rec::NotACard),
      Rec(Rec::Checksum),
      Rec(Rec::Damaged),
      Rec::same_share('A'),
      Rec(Rec::DifferentVaults),
      Rec(Rec::Mismatch),
      Rec::pin_too_short(6),
      Rec(Rec::WrongPin),
      Rec(Rec::Seal),
  };
  // Rows 0, 1 and 10 repeat one sentence with the phrase "recovery failed"; those are Random,
  // Identity and Seal. The others expect silence.
  const SentenceRow rows[] = {
      {"Something went wrong while preparing your recovery pieces. Please try again.", "recovery failed"},
      {"Something went wrong while preparing your recovery pieces. Please try again.", "recovery failed"},
      {"That doesn't look like a DoveCask recovery card. Check that you copied all of it.", std::nullopt},
      {"The recovery card has a typo. Compare it with your printed card, group by group.", std::nullopt},
      {"The recovery text is damaged. Copy it again from your email.", std::nullopt},
      {"Those are two copies of the same recovery piece. You need two different ones.", std::nullopt},
      {"Those recovery pieces belong to different vaults.", std::nullopt},
      {"Those recovery pieces don't fit together. One of them may be from an older recovery set.", std::nullopt},
      {"Choose a PIN with at least 6 digits.", std::nullopt},
      {"That PIN doesn't open your recovery email. Try again.", std::nullopt},
      {"Something went wrong while preparing your recovery pieces. Please try again.", "recovery failed"},
  };
  // Guards rows[i] in the loop: both tables must have the same length.
  ASSERT_EQ(errors.size(), std::size(rows));
  for (size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(static_cast<size_t>(errors[i].kind()), i);
    // Directly, and wrapped in node error 4: the same sentence, and the recovery error's own text in err.
    for (bool wrapped : {false, true}) {
      // Declared inside the inner loop, so the direct and the wrapped conversion are each checked
      // for their own single warning.
      base::testing::LogCapture cap({std::string(kTarget)});
      const UiError ui = wrapped ? to_ui_error(NodeError::recovery(errors[i])) : to_ui_error(errors[i]);
      EXPECT_EQ(ui.sentence(), rows[i].sentence);
      EXPECT_TRUE(listed(ui.sentence()));
      // The expected cause is the recovery error's text in both rounds, so logging the node
      // error's text for the wrapped one would fail wherever the two differ.
      expect_logged(cap, rows[i].phrase, errors[i].to_string());
    }
  }
}

// Three different codes must give one sentence, while the warning keeps each code's own message.
// This shows that the code affects the log and not the user's text.
TEST(UiErrorTest, IoErrorsAreFileProblems) {
  for (int code : {ENOENT, EACCES, ENOSPC}) {
    const std::error_code ec(code, std::generic_category());
    base::testing::LogCapture cap({std::string(kTarget)});
    EXPECT_EQ(to_ui_error(ec).sentence(), "DoveCask couldn't read or write that file.");
    expect_logged(cap, "file problem", ec.message());
  }
}

TEST(UiErrorTest, OnlyTheLockedSentenceSaysLocked) {
  size_t with_word = 0;
  for (std::string_view s : sentences::kAll) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.back(), '.');
    // The search is for a lower-case substring, so "unlocked" would match as well, while "That
    // didn't unlock your vault. Try again." does not, as it lacks the final "ed".
    if (s.find("locked") != std::string_view::npos) {
      EXPECT_EQ(s, "Your vault is locked. Unlock it first.");
      ++with_word;
    }
  }
  // Also fails when the count is 0, that is, when the locked sentence has dropped out of kAll or
  // lost the word.
  EXPECT_EQ(with_word, 1u);
}

// An apostrophe passes through unchanged, while quotes and backslashes are escaped. The second
// case is a raw string, so its backslashes are the very characters expected in the output.
TEST(UiErrorTest, TravelsAsAPlainJsonString) {
  EXPECT_EQ(UiError("That didn't unlock your vault. Try again.").to_json(),
            "\"That didn't unlock your vault. Try again.\"");
  EXPECT_EQ(UiError("a \"quoted\" \\ sentence.").to_json(), R"("a \"quoted\" \\ sentence.")");
}

}  // namespace
}  // namespace dovecask::ui
