#pragma once
// SHA-256, for the spools' names and the uploads' files, from a library the program loads
// already: on Linux GLib's checksums (sha256_glib.cpp), which Qt and D-Bus bring into the
// window and dlmx alike, so that the history's start maps no library of its own for it; on
// Windows libcrypto (sha256_openssl.cpp), linked statically there for libpq anyway.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mmp {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of bytes given piece by piece.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const void* bytes, std::size_t size);
    // Once, after the last add; nothing when the library could not compute it.
    std::optional<Sha256Digest> digest();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The digest of text; nothing when the library could not compute it.
inline std::optional<Sha256Digest> Sha256Of(const std::string& text)
{
    Sha256 sha256;
    sha256.add(text.data(), text.size());
    return sha256.digest();
}

} // namespace mmp
