/*
 * Tests base64 decoding, the parsing of minisign key and signature texts, and the verification of
 * data against them. The signatures are made here by two key pairs that live as long as the
 * process. They go either step by step through the parser and minisign::verify, or base64-encoded
 * into verify_update_signature, which takes the inputs in one call. The rejecting tests mostly
 * start from a valid text and change one part of it, so a refusal can be tied to that part. Many
 * error texts are compared in full, so rewording a message in the tested code breaks them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "install_fixtures.h"
#include "update/signature/minisign.h"
#include "update/signature/verify_update_signature.h"

namespace corvanta {
namespace {

using testing::base64;
using testing::MinisignKeys;

// The pair is made at the first call and shared by the tests, so a signature from one call of
// keys() matches the public key text from another.
const MinisignKeys& keys() {
  static const MinisignKeys made;
  return made;
}

// Has a static of its own, so this is a second pair and not another view of keys(). The mismatch
// test needs the two key ids to differ.
const MinisignKeys& other_keys() {
  static const MinisignKeys made;
  return made;
}

// Splits at the newline and drops it: "a\nb\n" gives {"a", "b"} without an empty third line, and a
// last line that lacks its newline is still returned. Followed by join_lines, a text that ends in
// a newline comes back unchanged, so a test can alter one line and rebuild the rest exactly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Holds control bytes and 0xff, which never occurs in UTF-8, so the data must be handled as raw
// bytes, unlike the key and signature texts.
const std::string kData = "update archive bytes \x01\x02\xff and more";

TEST(Base64, DecodesAndRejectsWithTheOffendingSymbol) {
  struct Case {
    std::string input;
    std::string expected_value;
    std::string expected_error;
  };
  // A bad symbol is reported by character code and offset, and goes before a bad length: "Zm9v\n"
  // has five characters but fails on code 10 at offset 4. In "Zh==" the second symbol gives just
  // its top two bits to the single byte. 'h' stands for 33, binary 100001, so a bit that would be
  // lost is set, while 'g' stands for 32 and leaves those bits clear.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9vYg==", "foob", ""},
      {"Zm9v!mFy", "", "Invalid symbol 33, offset 4."},
      {"Zm9vY", "", "Invalid input length."},
      {"Zm9vYg", "", "Invalid input length."},
      {"Zh==", "", "Invalid last symbol 104, offset 1."},
      {"Z===", "", "Invalid padding."},
      {"Zm9v\n", "", "Invalid symbol 10, offset 4."},
      {"Zm9-", "", "Invalid symbol 45, offset 3."},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64(c.input);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(decoded) << c.input << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, c.expected_value) << c.input;
      // Encoding must give the input back, so an accepted text is the one spelling of its bytes.
      EXPECT_EQ(encode_base64(*decoded), c.input);
    } else {
      ASSERT_FALSE(decoded) << c.input;
      EXPECT_EQ(decoded.error().message, c.expected_error) << c.input;
    }
  }
}

TEST(MinisignVerify, AcceptsBothAlgorithmsOfTheRealTool) {
  for (bool legacy : {false, true}) {
    auto signature_text = keys().sign(kData, legacy);
    auto key = minisign::parse_public_key(keys().public_key_text());
    ASSERT_TRUE(key) << key.error().message;
    auto signature = minisign::parse_signature(signature_text);
    ASSERT_TRUE(signature) << signature.error().message;
    EXPECT_EQ(signature->algorithm,
              legacy ? minisign::Algorithm::Legacy : minisign::Algorithm::Prehashed);
    EXPECT_EQ(signature->trusted_comment, "timestamp:1700000000\tfile:update.tar.gz");
    EXPECT_TRUE(minisign::verify(*key, *signature, kData)) << (legacy ? "legacy" : "prehashed");
    // The same inputs again through the one-call form, which expects both texts wrapped in a
    // further layer of base64.
    EXPECT_TRUE(
        verify_update_signature(kData, base64(signature_text), base64(keys().public_key_text())));
  }
}

TEST(MinisignVerify, UsesADigestComputedWhileDownloading) {
  auto signature_text = keys().sign(kData);
  minisign::DataHasher hasher;
  // Feeding 5 bytes and then the rest must give the digest of the whole, because a download
  // arrives in pieces of no fixed size.
  hasher.update(kData.substr(0, 5));
  hasher.update(kData.substr(5));
  auto digest = hasher.finish();
  EXPECT_TRUE(verify_update_signature(kData, base64(signature_text),
                                      base64(keys().public_key_text()), &digest));
  // A digest of other data is what counts for the pre-hashed algorithm, not the bytes passed.
  minisign::DataHasher other;
  other.update("something else");
  auto wrong = other.finish();
  EXPECT_FALSE(verify_update_signature(kData, base64(signature_text),
                                       base64(keys().public_key_text()), &wrong));
}

TEST(MinisignVerify, RejectsEveryMismatch) {
  const std::string key_b64 = base64(keys().public_key_text());
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string signature = keys().sign(kData, legacy);

    std::string tampered_data = kData;
    // Flips the lowest bit of one byte: the 'a' of "update", 0x61, becomes 0x60. The length stays
    // the same, so the content alone causes the failure.
    tampered_data[3] ^= 0x01;
    auto data_result = verify_update_signature(tampered_data, base64(signature), key_b64);
    ASSERT_FALSE(data_result);
    EXPECT_EQ(data_result.error().message,
              "Signature verification failed: the data does not match its signature.");

    auto lines = lines_of(signature);
    // The order is untrusted comment, signature, trusted comment, global signature; the last one
    // covers the trusted comment. Index 2 below relies on that order.
    ASSERT_EQ(lines.size(), 4u);
    auto comment_lines = lines;
    comment_lines[2] += "x";
    auto comment_result =
        verify_update_signature(kData, base64(join_lines(comment_lines)), key_b64);
    ASSERT_FALSE(comment_result);
    EXPECT_EQ(comment_result.error().message,
              "Signature verification failed: the trusted comment does not match its signature.");

    // Data and signature are intact here, and the expected message speaks of the key, so a wrong
    // key is told apart from damaged data.
    auto foreign =
        verify_update_signature(kData, base64(signature), base64(other_keys().public_key_text()));
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().message.starts_with("The signature was made with the key "))
        << foreign.error().message;

    // A signature by the other key over the same data, with the key id changed to the trusted
    // one, still fails on the signature itself.
    auto forged = minisign::parse_signature(other_keys().sign(kData, legacy));
    auto key = minisign::parse_public_key(keys().public_key_text());
    ASSERT_TRUE(forged && key);
    forged->key_id = key->key_id;
    EXPECT_FALSE(minisign::verify(*key, *forged, kData));
  }
}

TEST(MinisignParse, RejectsMalformedFiles) {
  const auto signature_lines = lines_of(keys().sign(kData));
  const auto key_lines = lines_of(keys().public_key_text());
  ASSERT_EQ(key_lines.size(), 2u);

  struct Case {
    std::string name;
    std::string text;
    bool is_key;
  };
  // The cut lengths 40, 52 and 60 are multiples of four, so the shortened lines are still
  // well-formed base64 and have to be refused for the number of bytes they decode to. A public key
  // line holds 42 bytes (2 of algorithm, 8 of key id, 32 of key), while 52 characters give 39.
  std::vector<Case> cases = {
      {"key without comment", key_lines[1] + "\n", true},
      {"key line missing", key_lines[0] + "\n", true},
      {"key line truncated", key_lines[0] + "\n" + key_lines[1].substr(0, 40) + "\n", true},
      {"key line shortened", key_lines[0] + "\n" + key_lines[1].substr(0, 52) + "\n", true},
      {"extra key line", join_lines(key_lines) + "junk\n", true},
      {"empty signature", "", false},
      {"signature without comment",
       join_lines({signature_lines[1], signature_lines[2], signature_lines[3]}), false},
      {"global signature missing",
       join_lines({signature_lines[0], signature_lines[1], signature_lines[2]}), false},
      {"signature line truncated",
       join_lines({signature_lines[0], signature_lines[1].substr(0, 60), signature_lines[2],
                   signature_lines[3]}),
       false},
      {"global signature truncated",
       join_lines({signature_lines[0], signature_lines[1], signature_lines[2],
                   signature_lines[3].substr(0, 40)}),
       false},
      {"trusted comment prefix missing",
       join_lines({signature_lines[0], signature_lines[1], "comment: x", signature_lines[3]}),
       false},
  };
  for (const auto& c : cases) {
    if (c.is_key) {
      auto parsed = minisign::parse_public_key(c.text);
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_TRUE(parsed.error().message.starts_with("Invalid public key: "))
          << c.name << ": " << parsed.error().message;
    } else {
      auto parsed = minisign::parse_signature(c.text);
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_TRUE(parsed.error().message.starts_with("Invalid signature: "))
          << c.name << ": " << parsed.error().message;
    }
  }

  // An unknown algorithm tag in an otherwise intact line.
  auto blob = decode_base64(signature_lines[1]);
  ASSERT_TRUE(blob);
  (*blob)[1] = 'X';
  // Encoding the changed blob again keeps the line valid base64 of the old length, so the tag is
  // the one thing left to object to.
  auto unknown = minisign::parse_signature(join_lines(
      {signature_lines[0], encode_base64(*blob), signature_lines[2], signature_lines[3]}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Invalid signature: unsupported signature algorithm");

  // Windows line endings are read like plain ones.
  std::string crlf;
  for (const auto& line : signature_lines) crlf += line + "\r\n";
  EXPECT_TRUE(minisign::parse_signature(crlf));
}

TEST(VerifyUpdateSignature, ReportsDecodingFailuresWithTheirTexts) {
  const std::string key_b64 = base64(keys().public_key_text());
  const std::string signature_b64 = base64(keys().sign(kData));

  auto bad_key = verify_update_signature(kData, signature_b64, "not base64!");
  ASSERT_FALSE(bad_key);
  // The space after "not" has code 32 and sits at offset 3. The later '!' is not mentioned, as the
  // first bad symbol is the one reported.
  EXPECT_EQ(bad_key.error().message, "Invalid symbol 32, offset 3.");

  // Valid base64 around bytes that are not UTF-8: the first decoding step succeeds and the text
  // check fails. The message quotes the base64 input, and a bad key gets the same wording as a bad
  // signature.
  const std::string not_utf8 = base64("\xff\xfe untrusted");
  const std::string expected =
      "The signature " + not_utf8 +
      " could not be decoded, please check if it is a valid base64 string. The signature "
      "must be the contents of the `.sig` file generated by the packaging tool, as a string.";
  auto key_not_utf8 = verify_update_signature(kData, signature_b64, not_utf8);
  ASSERT_FALSE(key_not_utf8);
  EXPECT_EQ(key_not_utf8.error().message, expected);
  auto signature_not_utf8 = verify_update_signature(kData, not_utf8, key_b64);
  ASSERT_FALSE(signature_not_utf8);
  EXPECT_EQ(signature_not_utf8.error().message, expected);

  auto bad_signature = verify_update_signature(kData, "@@@@", key_b64);
  ASSERT_FALSE(bad_signature);
  EXPECT_EQ(bad_signature.error().message, "Invalid symbol 64, offset 0.");

  // Overlong encodings and surrogates are not UTF-8.
  for (std::string bytes :
       {std::string("\xc0\xaf"), std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80")}) {
    // The three inputs are '/' spelled in two bytes, the surrogate U+D800, and U+110000, one past
    // the last code point.
    auto result = decode_signature_file(base64(bytes));
    EXPECT_FALSE(result);
  }
  // Well-formed sequences of two bytes (U+00E9) and four bytes (U+1F511) must still pass.
  EXPECT_TRUE(decode_signature_file(base64("untrusted comment: caf\xc3\xa9 \xf0\x9f\x94\x91")));
}

TEST(VerifyUpdateSignature, AcceptsTheCompiledInKeyFormat) {
  // The shipped key file decodes to a two-line public key of the same format.
  std::string shipped =
      testing::read_file(std::string(CORVANTA_SOURCE_DIR) + "/keys/update.pub.b64");
  while (!shipped.empty() && (shipped.back() == '\n' || shipped.back() == '\r')) shipped.pop_back();
  // Trailing line breaks had to go first, since the decoder rejects a newline as a symbol. The 152
  // characters are 38 groups of four, so at most 114 bytes of key text.
  EXPECT_EQ(shipped.size(), 152u);
  auto text = decode_signature_file(shipped);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_TRUE(minisign::parse_public_key(*text));
}

}  // namespace
}  // namespace corvanta
