#include "sha256.h"

#include <glib.h>

namespace mmp {

struct Sha256::State
{
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
};

Sha256::Sha256() : m_state(std::make_unique<State>())
{
}

Sha256::~Sha256()
{
    if (m_state->checksum != nullptr) {
        g_checksum_free(m_state->checksum);
    }
}

void Sha256::add(const void* bytes, std::size_t size)
{
    if (m_state->checksum != nullptr) {
        g_checksum_update(m_state->checksum, static_cast<const guchar*>(bytes),
                          static_cast<gssize>(size));
    }
}

std::optional<Sha256Digest> Sha256::digest()
{
    Sha256Digest digest{};
    gsize length = digest.size();
    if (m_state->checksum == nullptr) {
        return std::nullopt;
    }
    g_checksum_get_digest(m_state->checksum, digest.data(), &length);
    if (length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

} // namespace mmp
