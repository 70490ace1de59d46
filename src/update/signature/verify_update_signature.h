#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/signature/minisign.h"

namespace corvanta {

// An update archive is held in memory whole (it is kept under a handle, verified and unpacked
// from memory), so a download or a privileged install refuses more than this rather than
// trusting the sender.
inline constexpr std::uint64_t kMaxUpdateArchiveSize = 2ull << 30;

// The text for a key or signature whose Base64 decodes to bytes that are not UTF-8.
std::string undecodable_signature_text(std::string_view original);

// Decodes a Base64-wrapped minisign file (public key or signature) into its text.
Result<std::string> decode_signature_file(std::string_view base64_text);

// Verifies `data` against the Base64 of a minisign signature file and the Base64 of a minisign
// public-key file. `digest`, when given, is the BLAKE2b-512 of `data` computed while it arrived.
Result<void> verify_update_signature(std::string_view data, std::string_view signature_base64,
                                     std::string_view pubkey_base64,
                                     const minisign::Digest* digest = nullptr);

}  // namespace corvanta
