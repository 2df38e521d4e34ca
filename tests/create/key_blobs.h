// OpenSSH public key lines built field by field: a key's blob taken apart
// into its RFC 4251 strings and put together again with a field changed, so
// a test can spell one key in the other ways sshd would still read.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "create/rsync.h"

namespace creat_test {

// A string field: its length in 4 bytes (big-endian), then its bytes.
inline std::string ssh_field(const std::string& bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + bytes;
}

// The fields of the blob of a plain key line, type first.
inline std::vector<std::string> key_fields(const std::string& line) {
  const std::string blob = tarn::parse_public_key(line).value().blob;
  std::vector<std::string> out;
  for (size_t at = 0; at + 4 <= blob.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data() + at);
    const size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
    out.push_back(blob.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

// "TYPE BASE64" of `blob`.
inline std::string line_of_blob(const std::string& type, const std::string& blob) {
  std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()));
  b64.resize(static_cast<size_t>(n));
  return type + " " + b64;
}

// The blob made of `fields` (type first), then `tail`.
inline std::string blob_of_fields(const std::vector<std::string>& fields, const std::string& tail = "") {
  std::string blob;
  for (const auto& f : fields) blob += ssh_field(f);
  return blob + tail;
}

// "TYPE BASE64" of that blob.
inline std::string line_of_fields(const std::vector<std::string>& fields, const std::string& tail = "") {
  return line_of_blob(fields.at(0), blob_of_fields(fields, tail));
}

// The blob of an RSA key line with `zeros` zero bytes put before its
// exponent: the same key to sshd, which drops them.
inline std::string padded_rsa_blob(const std::string& line, size_t zeros) {
  auto f = key_fields(line);
  f.at(1) = std::string(zeros, '\0') + f.at(1);
  return blob_of_fields(f);
}

inline std::string padded_rsa(const std::string& line, size_t zeros) {
  return line_of_blob("ssh-rsa", padded_rsa_blob(line, zeros));
}

}  // namespace creat_test
