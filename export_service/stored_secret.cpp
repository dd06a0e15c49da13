/*
 * Converts credentials to their stored form and back through TPasswordTools, leaving empty texts
 * empty. A thread-local pointer names the innermost batch, whose encoder both directions use;
 * without one, each call makes its own. Batches must end in reverse order of their creation, on
 * the thread that made them.
 */
#include "export_service/stored_secret.h"

#include "foundation/password_tools.h"

namespace quor {

namespace {

thread_local TStoredSecretBatch* tBatch = nullptr;

// The texts every new connection enciphers for its defaults.
bool IsDefaultText(const std::string& s) { return s == "VTR" || s == "SYSDBA"; }

}  // namespace

TStoredSecretBatch::TStoredSecretBatch() : FOuter(tBatch) {
  // A nested batch shares the outer encoder but starts with no remembered results.
  FEncoder = FOuter ? FOuter->FEncoder : NewStoredSecretEncoder();
  tBatch = this;
}

TStoredSecretBatch::~TStoredSecretBatch() { tBatch = FOuter; }

std::string EncipherStoredSecret(const std::string& aPlain) {
  if (aPlain.empty()) return {};
  if (TStoredSecretBatch* b = tBatch) {
    if (!IsDefaultText(aPlain)) return TPasswordTools::EncodeString(aPlain, b->FEncoder);
    auto it = b->FDefaults.find(aPlain);
    // Only the first request enciphers; later ones in this batch get the same result.
    if (it == b->FDefaults.end())
      it = b->FDefaults.emplace(aPlain, TPasswordTools::EncodeString(aPlain, b->FEncoder)).first;
    return it->second;
  }
  return TPasswordTools::EncodeString(aPlain, NewStoredSecretEncoder());
}

std::string DecipherStoredSecret(const std::string& aEnciphered) {
  if (aEnciphered.empty()) return {};
  if (TStoredSecretBatch* b = tBatch) return TPasswordTools::DecodeString(aEnciphered, b->FEncoder);
  return TPasswordTools::DecodeString(aEnciphered, NewStoredSecretEncoder());
}

}  // namespace quor
