#include "uploadprogress.h"

#include <string>

namespace mmp {
namespace {

constexpr std::chrono::milliseconds kBarPeriod{100};
constexpr std::chrono::seconds kLinePeriod{1};
constexpr std::size_t kBarWidth = 30;

std::string Duration(double seconds)
{
    const auto whole = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

} // namespace

UploadProgress::UploadProgress(std::FILE* out, bool terminal) : m_out(out), m_terminal(terminal)
{
}

void UploadProgress::Begin(std::size_t total)
{
    m_total = total;
    m_done = 0;
    m_start = m_shown = Clock::now();
    if (!m_terminal) {
        std::fprintf(m_out, "dlmx: uploading %zu records\n", total);
    }
    Show(false);
}

void UploadProgress::Step()
{
    ++m_done;
    const auto period = m_terminal ? Clock::duration(kBarPeriod) : Clock::duration(kLinePeriod);
    if (Clock::now() - m_shown >= period) {
        Show(false);
    }
}

void UploadProgress::End()
{
    Show(true);
}

void UploadProgress::Show(bool final)
{
    m_shown = Clock::now();
    const double elapsed = std::chrono::duration<double>(m_shown - m_start).count();
    const double rate = elapsed > 0 ? static_cast<double>(m_done) / elapsed : 0.0;
    const std::string left =
        rate > 0 ? Duration(static_cast<double>(m_total - m_done) / rate) : std::string("-:--");
    if (m_terminal) {
        const std::size_t filled = m_total == 0 ? kBarWidth : kBarWidth * m_done / m_total;
        std::string bar(filled, '#');
        bar.resize(kBarWidth, '-');
        std::fprintf(m_out, "\r[%s] %zu/%zu records  %.1f records/s  %s left\033[K%s", bar.c_str(),
                     m_done, m_total, rate, left.c_str(), final ? "\n" : "");
    } else if (final) {
        std::fprintf(m_out, "dlmx: uploaded %zu/%zu records in %.1f s\n", m_done, m_total, elapsed);
    } else if (m_done > 0) {
        std::fprintf(m_out, "dlmx: uploaded %zu/%zu records, %.1f records/s, %s left\n", m_done,
                     m_total, rate, left.c_str());
    }
    std::fflush(m_out);
}

} // namespace mmp
