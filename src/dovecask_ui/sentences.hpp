// Every sentence the shell and the assistant show the user, in one place. Sentences are whole English sentences
// ending with a full stop; only those under `named` are completed with a provider's or server's name. Only kLocked may contain the word
// "locked": the front end's poll stops on any error text containing it.
#pragma once

#include <array>
#include <string_view>

namespace dovecask::ui::sentences {

// Node errors.
inline constexpr std::string_view kStorage = "DoveCask couldn't read or write its files on this computer.";
// Each constant is a view of a string literal, which lives as long as the program, so a view may
// be stored or handed on without copying the text and cannot dangle.
inline constexpr std::string_view kInternal = "Something went wrong. Please try again.";
inline constexpr std::string_view kNotMember = "That device isn't part of your DoveCask.";
// The front end's poll recognises this state by the word in the text, not by a code. Rewording the
// sentence without "locked" would leave the poll running on a locked vault.
inline constexpr std::string_view kLocked = "Your vault is locked. Unlock it first.";
// "unlock" does not contain "locked", so this text leaves the poll running. "unlocked" and
// "blocked" do contain it, so neither word can be used when this or another sentence here is
// reworded.
inline constexpr std::string_view kWrongPin = "That didn't unlock your vault. Try again.";
inline constexpr std::string_view kAlreadySetUp = "This computer already has a DoveCask.";
inline constexpr std::string_view kNotSetUp = "There's no DoveCask on this computer yet.";
inline constexpr std::string_view kNotPrimary =
    "Only your main computer can add or remove devices and make recovery cards.";
inline constexpr std::string_view kBadInvite =
    "That pairing text isn't complete. Copy the whole line shown on your other device.";
// The 6 is written into the text, not taken from a constant. If the length of the pairing code
// changes, this sentence has to be changed by hand.
inline constexpr std::string_view kCodeMismatch = "That code didn't match. Check the 6 digits on your other device.";
// One text covers two causes, age and too many uses, because the remedy is the same for both: a
// new code from the other device.
inline constexpr std::string_view kInviteExpired =
    "That pairing code expired or was used too many times. Start again on your other device.";
inline constexpr std::string_view kPairingCancelled = "Pairing was cancelled.";
inline constexpr std::string_view kPairingBusy = "Another device is pairing right now. Try again in a moment.";
inline constexpr std::string_view kUnreachable =
    "Couldn't reach your other device. Make sure it's on and connected, then try again.";
// Worded with "isn't open" and not with "locked", which would make the poll take it for kLocked
// and stop.
inline constexpr std::string_view kNotOpen = "Your vault isn't open yet.";
inline constexpr std::string_view kNoFolder = "That folder isn't on this computer yet.";
inline constexpr std::string_view kNoFile =
    "That file isn't on this computer yet. It will appear once your devices have synced.";

// Recovery errors.
inline constexpr std::string_view kRecoveryFailed =
    "Something went wrong while preparing your recovery pieces. Please try again.";
// This and the next two tell apart what the user has to do: copy the whole card again, compare it
// with the printed one for a typo, or fetch the emailed text once more. Merging them would lose
// that advice.
inline constexpr std::string_view kNotACard =
    "That doesn't look like a DoveCask recovery card. Check that you copied all of it.";
inline constexpr std::string_view kCardTypo =
    "The recovery card has a typo. Compare it with your printed card, group by group.";
inline constexpr std::string_view kShareDamaged = "The recovery text is damaged. Copy it again from your email.";
// Three ways in which two pieces, each readable, still fail as a pair: the same piece twice,
// pieces of different vaults, and pieces that do not fit together, perhaps because one is from an
// older set.
inline constexpr std::string_view kSameShare =
    "Those are two copies of the same recovery piece. You need two different ones.";
inline constexpr std::string_view kDifferentVaults = "Those recovery pieces belong to different vaults.";
inline constexpr std::string_view kSharesMismatch =
    "Those recovery pieces don't fit together. One of them may be from an older recovery set.";
// The minimum is spelled out here as well, so the check that enforces it and this text have to
// change together.
inline constexpr std::string_view kPinTooShort = "Choose a PIN with at least 6 digits.";
// Speaks of the PIN for the recovery email. kWrongPin is about unlocking the vault, and its text
// would send the user to the wrong place here.
inline constexpr std::string_view kWrongRecoveryPin = "That PIN doesn't open your recovery email. Try again.";

// I/O errors of the commands' own file access.
inline constexpr std::string_view kFileProblem = "DoveCask couldn't read or write that file.";

// The assistant's answers.
inline constexpr std::string_view kNoAnswer = "The AI didn't send an answer. Please try again.";
inline constexpr std::string_view kDeclined = "The AI declined to answer that question.";
inline constexpr std::string_view kSettingsDamaged = "Your AI Assistant settings are damaged. Save them again.";
inline constexpr std::string_view kNoSecureConnection = "DoveCask couldn't prepare a secure connection.";
// Names the apps to start, as kNoLocalApp does not. A server that runs but has nothing to answer
// with has its own text, named::kNoModelDownloaded.
inline constexpr std::string_view kLocalUnreachable =
    "Couldn't reach the AI app on this computer. Make sure Ollama or LM Studio is running.";
inline constexpr std::string_view kCloudTimedOut = "The AI took too long to answer. Please try again.";
inline constexpr std::string_view kCloudUnreachable = "Couldn't reach the AI service. Check your internet connection.";
inline constexpr std::string_view kTooLong = "That question was too long for the AI.";
inline constexpr std::string_view kAiOff = "Ask AI is turned off.";
inline constexpr std::string_view kOpenaiNotSetUp = "OpenAI isn't set up yet.";
inline constexpr std::string_view kClaudeNotSetUp = "Claude isn't set up yet.";
inline constexpr std::string_view kNoLocalApp = "No AI app is running on this computer.";
// The sample address shows the full form to type, with scheme and port; the port is Ollama's
// default.
inline constexpr std::string_view kNotLocalAddress =
    "For answers on this computer, the address must be on this computer, like http://127.0.0.1:11434.";
inline constexpr std::string_view kTypeQuestion = "Type a question first.";
inline constexpr std::string_view kNothingMatches =
    "Nothing in your vault matches that question, so there's nothing to ask about. Try other words.";
// The key is called Anthropic's and the assistant Claude, so that the user looks for the key under
// the name of the company that issues it.
inline constexpr std::string_view kPasteOpenaiKey = "Paste your OpenAI API key to use OpenAI.";
inline constexpr std::string_view kPasteAnthropicKey = "Paste your Anthropic API key to use Claude.";

// Every sentence above; a sentence added to this file is added here too.
inline constexpr std::array kAll = {
    kStorage, kInternal, kNotMember, kLocked, kWrongPin, kAlreadySetUp, kNotSetUp, kNotPrimary, kBadInvite,
    kCodeMismatch, kInviteExpired, kPairingCancelled, kPairingBusy, kUnreachable, kNotOpen, kNoFolder, kNoFile,
    kRecoveryFailed, kNotACard, kCardTypo, kShareDamaged, kSameShare, kDifferentVaults, kSharesMismatch,
    kPinTooShort, kWrongRecoveryPin,
    kFileProblem,
    kNoAnswer, kDeclined, kSettingsDamaged, kNoSecureConnection, kLocalUnreachable, kCloudTimedOut,
    kCloudUnreachable, kTooLong, kAiOff, kOpenaiNotSetUp, kClaudeNotSetUp, kNoLocalApp, kNotLocalAddress,
    kTypeQuestion, kNothingMatches, kPasteOpenaiKey, kPasteAnthropicKey,
};

// Sentences that name a provider or a server: the name, then the rest (formatted by the assistant).
namespace named {
// The leading space belongs to the text: "OpenAI" followed by this gives "OpenAI didn't accept the
// API key." and so on. Without it the name and the verb would run together. These fragments are
// not sentences by themselves and are therefore left out of kAll.
inline constexpr std::string_view kKeyRefused = " didn't accept the API key. Check it in AI Assistant settings.";
inline constexpr std::string_view kBilling = " says your account needs billing set up.";
inline constexpr std::string_view kNoModel = " doesn't have that model. Check the model name in AI Assistant settings.";
// Covers both an overloaded service and a used-up allowance, so the text says "or" and does not
// claim to know which it was.
inline constexpr std::string_view kBusy = " is busy or your plan's limit was reached. Try again in a minute.";
inline constexpr std::string_view kTrouble = " is having trouble right now. Try again in a minute.";
inline constexpr std::string_view kCouldNotAnswer = " couldn't answer that. Please try again.";
inline constexpr std::string_view kNoModelDownloaded = " is running but has no model downloaded yet.";
}  // namespace named

}  // namespace dovecask::ui::sentences
