// The node error: every variant's text, in index order, and the typed values the wrapping variants keep.
#include "dovecask_node/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "dovecask_core/identity.hpp"
#include "dovecask_core/pairing.hpp"
#include "dovecask_core/records.hpp"
#include "dovecask_core/recovery.hpp"
#include "dovecask_core/sealing.hpp"
#include "dovecask_core/vault_error.hpp"

namespace dovecask::node {
namespace {

namespace core = dovecask::core;

// Pins the number, the text and the kept data of the node's errors. A table holds one row per
// kind, and a row's place, its written index and the error's own index must agree, so a renumbered
// or forgotten kind fails. The other tests read the typed cause, the system error code and the id
// bytes back out of built errors, and check where net_err finds its text. One fixed id serves both
// the table and the id test.
core::FileId node_error_file_id() {
  std::array<uint8_t, 16> b{};
  // Gives a0, a1 and so on up to af. All bytes differ, so a swapped, repeated or lost byte would
  // show in the hex text.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  return core::FileId::from_bytes(b);
}

// The index is written out by hand and not taken from the error, which makes it an independent
// record of the number the shell relies on.
struct NodeErrorRow {
  size_t index;
  NodeError error;
  std::string text;
};

std::vector<NodeErrorRow> node_error_rows() {
  const auto id = node_error_file_id();
  // The folder takes the file's bytes, so the last three rows share one hex string and differ only
  // in their prefix and kind.
  const auto folder = core::FolderId::from_bytes(id.bytes());
  const std::string hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  const auto vault = core::VaultError::store("the blob is gone");
  const core::RecordError record(core::RecordError::TooLarge);
  const core::IdentityError identity(core::IdentityError::InvalidSignature);
  const core::SealError seal(core::SealError::OpenFailed);
  const core::RecoveryError recovery(core::RecoveryError::Damaged);
  const auto pairing = core::PairingError::bad_code(5);
  // The expected text asks this code for its message, since the wording belongs to the platform's
  // library.
  const std::error_code enoent(ENOENT, std::generic_category());
  return {
      {0, NodeError::vault(vault), vault.to_string()},
      {1, NodeError::record(record), record.to_string()},
      {2, NodeError::identity(identity), identity.to_string()},
      {3, NodeError::seal(seal), seal.to_string()},
      {4, NodeError::recovery(recovery), "damaged recovery share"},
      {5, NodeError::pairing(pairing), pairing.to_string()},
      {6, NodeError(NodeError::NotMember), "this device is not a member of the account"},
      {7, NodeError::io(enoent), "i/o error: " + enoent.message()},
      {8, NodeError::storage("table missing"), "state storage error: table missing"},
      {9, NodeError(NodeError::KeyFileProtected), "the key file is protected: set DOVECASK_BOOT_PIN"},
      {10, NodeError(NodeError::WrongBootPin), "wrong boot PIN"},
      {11, NodeError(NodeError::AlreadyMember), "this device already belongs to a vault"},
      {12, NodeError(NodeError::NotSetUp), "not set up yet: run `init` or `pair-join` first"},
      {13, NodeError(NodeError::NotPrimary), "only the vault's first device can pair or revoke devices"},
      {14, NodeError(NodeError::BadInvite), "invalid pairing invite: expected `<6 digits>-<ticket>`"},
      {15, NodeError(NodeError::CodeMismatch), "the pairing code did not match"},
      {16, NodeError(NodeError::InviteExpired), "the pairing invitation expired or was used up"},
      {17, NodeError(NodeError::PairingCancelled), "the pairing invitation was cancelled"},
      {18, NodeError(NodeError::PairingBusy), "another device is pairing right now; try again"},
      {19, NodeError(NodeError::PairingFailed), "pairing failed"},
      {20, NodeError::network("connection lost"), "network error: connection lost"},
      {21, NodeError(NodeError::NoVault), "no vault: create or join one first"},
      {22, NodeError::no_such_folder(folder), "unknown folder " + hex},
      {23, NodeError::no_such_file(id), "unknown file " + hex},
      {24, NodeError::file_timeout(id), "timed out waiting for file " + hex},
  };
}

TEST(NodeErrorTest, EveryVariantHasItsIndexAndText) {
  const auto rows = node_error_rows();
  // Raising the variant count without adding a row stops the test here, before the rows are
  // compared one by one.
  ASSERT_EQ(rows.size(), kNodeErrorVariants);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].index, i);
    EXPECT_EQ(rows[i].error.index(), i);
    // For the wrapping rows the expected text comes from the core error itself or is its plain
    // wording, so a prefix added by the node would fail.
    EXPECT_EQ(rows[i].error.to_string(), rows[i].text);
  }
}

TEST(NodeErrorTest, WrappedErrorsShowTheirTextUnchangedAndKeepTheirValue) {
  // The core error puts "blob store error: " before the text it is given; the node must add
  // nothing further.
  const auto store = core::VaultError::store("file not found");
  const auto e = NodeError::vault(store);
  EXPECT_EQ(e.to_string(), "blob store error: file not found");
  ASSERT_NE(e.cause(), nullptr);
  // The cause is asked for as the exact type that went in. Its kind shows that the value survived
  // and not just its text.
  const auto* back = e.cause()->as<core::VaultError>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->kind(), core::VaultError::Store);

  const auto same = core::RecoveryError::same_share('B');
  const auto r = NodeError::recovery(same);
  EXPECT_EQ(r.to_string(), same.to_string());
  const auto* rec = r.cause()->as<core::RecoveryError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->kind(), core::RecoveryError::SameShare);
  // The letter is a field beside the kind, so getting 'B' back shows that the error was carried
  // whole.
  EXPECT_EQ(rec->letter, 'B');
}

TEST(NodeErrorTest, IoKeepsTheCodeAndIdsKeepTheId) {
  const std::error_code eacces(EACCES, std::generic_category());
  // Comparing error codes covers both value and category, so the same number in another category
  // would fail.
  EXPECT_EQ(NodeError::io(eacces).io_error, eacces);
  const auto id = node_error_file_id();
  EXPECT_EQ(NodeError::file_timeout(id).id, id.bytes());
}

// Offers neither to_string nor message, which sends net_err to its last branch. The string is
// returned by value; it lives until the network call has copied it.
struct DisplayOnly {
  std::string what() const { return "endpoint closed"; }
};

TEST(NodeErrorTest, NetErrCarriesTheCauseText) {
  const core::SealError seal(core::SealError::Malformed);
  // A core error has to_string, so the first branch is taken and the later ones are not tried.
  const auto a = net_err(seal);
  EXPECT_EQ(a.kind(), NodeError::Network);
  EXPECT_EQ(a.to_string(), "network error: " + seal.to_string());
  EXPECT_EQ(net_err(base::AnyError("this node is already attached to a vault")).to_string(),
            "network error: this node is already attached to a vault");
  EXPECT_EQ(net_err(DisplayOnly{}).to_string(), "network error: endpoint closed");
}

}  // namespace
}  // namespace dovecask::node
