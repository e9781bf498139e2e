#include "sha256.h"

#include <algorithm>
#include <openssl/evp.h>

namespace mmp {

struct Sha256::State
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool failed = context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1;
};

Sha256::Sha256() : m_state(std::make_unique<State>())
{
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_state->context);
}

void Sha256::add(const void* bytes, std::size_t size)
{
    if (!m_state->failed) {
        m_state->failed = EVP_DigestUpdate(m_state->context, bytes, size) != 1;
    }
}

std::optional<Sha256Digest> Sha256::digest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (m_state->failed || EVP_DigestFinal_ex(m_state->context, digest, &length) != 1 ||
        length != Sha256Digest().size()) {
        return std::nullopt;
    }
    Sha256Digest result{};
    std::copy(digest, digest + result.size(), result.begin());
    return result;
}

} // namespace mmp
