// Painting one range cell (the range grid's painter, which StringGrid1DrawCell runs for every
// cell on each repaint of the grid) that holds an ordinary number, against the same cell
// holding a loaded template line of a megabyte. Whatever a cell holds, painting it must stay far
// below a frame (16 ms): the operator never waits for the grid.
#include "bench/runbenchmarks.h"
#include "ui/rangegrid.h"
#include "ui/stringgrid.h"
#include "ui/windowfonts.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

namespace {

RangeGrid* g_ranges = nullptr;
StringGrid* g_grid = nullptr;

void PaintCell(benchmark::State& state, const QString& text)
{
    const mmp::RangeCell cell{.column = 1, .row = 1};
    g_grid->setCellText(cell, text);
    QImage image(30, 18, QImage::Format_RGB32);
    QPainter painter(&image);
    for (auto _ : state) {
        g_ranges->drawCell(painter, cell, QRect(0, 0, 30, 18));
    }
    benchmark::DoNotOptimize(image.constBits());
}

void PaintOrdinaryCell(benchmark::State& state)
{
    PaintCell(state, QStringLiteral("127"));
}

// Red: no number.
void PaintMegabyteOfDigits(benchmark::State& state)
{
    PaintCell(state, QString(1 << 20, QLatin1Char('7')));
}

// Valid: blanks before a number count for nothing, however many.
void PaintMegabyteOfBlanksBeforeANumber(benchmark::State& state)
{
    PaintCell(state, QString((1 << 20) - 1, QLatin1Char(' ')) + QLatin1Char('7'));
}

BENCHMARK(PaintOrdinaryCell)->Unit(benchmark::kMicrosecond);
BENCHMARK(PaintMegabyteOfDigits)->Unit(benchmark::kMicrosecond);
BENCHMARK(PaintMegabyteOfBlanksBeforeANumber)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // The grid and its count selector as the main window has them.
    StringGrid grid;
    grid.setFont(WindowFonts::fixed(12));
    QComboBox activeCount;
    RangeGrid ranges(grid, activeCount);
    ranges.writeHeadings();
    ranges.fillCountSelector();
    // Every cell active: its text is painted.
    activeCount.setCurrentIndex(179);
    g_ranges = &ranges;
    g_grid = &grid;
    return RunBenchmarks(argc, argv);
}
