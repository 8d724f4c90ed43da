#include "keyfile.h"

#include <algorithm>

#include "release/format.h"

namespace keyfile {
namespace {

// PrivateKeyInfo { 0, { id-ecPublicKey, prime256v1 }, OCTET STRING {
// ECPrivateKey { 1, d, [1] publicKey } } }, up to d; then up to the point.
constexpr std::uint8_t kPkcs8Head[] = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06,
                                       0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                                       0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07,
                                       0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr std::uint8_t kPkcs8Middle[] = {0xa1, 0x44, 0x03, 0x42, 0x00, 0x04};
// ECPrivateKey { 1, d, [0] prime256v1, [1] publicKey }.
constexpr std::uint8_t kSec1Head[] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr std::uint8_t kSec1Middle[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                        0x03, 0x01, 0x07, 0xa1, 0x44, 0x03, 0x42, 0x00, 0x04};

// The DER inside "-----BEGIN LABEL-----" ... "-----END LABEL-----".
bool PemBody(const std::string& pem, const std::string& label, release::Bytes& der) {
  std::string text = pem;
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  const std::string begin = "-----BEGIN " + label + "-----\n";
  const std::string end = "-----END " + label + "-----";
  const std::size_t b = text.find(begin);
  const std::size_t e = text.find(end);
  if (b == std::string::npos || e == std::string::npos || e < b + begin.size()) return false;
  std::string body = text.substr(b + begin.size(), e - b - begin.size());
  body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
  return release::ParseBase64(body, der);
}

template <std::size_t H, std::size_t M>
bool Split(const release::Bytes& der, const std::uint8_t (&head)[H],
           const std::uint8_t (&middle)[M], Scalar& d, Point& point) {
  if (der.size() != H + 32 + M + 64 || !std::equal(head, head + H, der.begin()) ||
      !std::equal(middle, middle + M, der.begin() + H + 32)) {
    return false;
  }
  std::copy(der.begin() + H, der.begin() + H + 32, d.begin());
  std::copy(der.begin() + H + 32 + M, der.end(), point.begin());
  return true;
}

}  // namespace

std::string PrivateKeyPem(const Scalar& d, const Point& point) {
  release::Bytes der(std::begin(kPkcs8Head), std::end(kPkcs8Head));
  der.insert(der.end(), d.begin(), d.end());
  der.insert(der.end(), std::begin(kPkcs8Middle), std::end(kPkcs8Middle));
  der.insert(der.end(), point.begin(), point.end());
  const std::string body = release::Base64(der);
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END PRIVATE KEY-----\n";
}

bool ParsePrivateKeyPem(const std::string& pem, Scalar& d, Point& point) {
  release::Bytes der;
  return (PemBody(pem, "PRIVATE KEY", der) && Split(der, kPkcs8Head, kPkcs8Middle, d, point)) ||
         (PemBody(pem, "EC PRIVATE KEY", der) && Split(der, kSec1Head, kSec1Middle, d, point));
}

}  // namespace keyfile
