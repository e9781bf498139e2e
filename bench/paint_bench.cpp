// Painting one range cell (StringGrid1DrawCell, as every repaint of the grid runs it for each
// cell) that holds an ordinary number, against the same cell holding a loaded template line of
// a megabyte. Whatever a cell holds, painting it must stay far below a frame (16 ms): the
// operator never waits for the grid.
#include "bench/runbenchmarks.h"
#include "ui/mainform.h"
#include "ui/stringgrid.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

namespace {

TForm4* g_form = nullptr;
StringGrid* g_grid = nullptr;

void PaintCell(benchmark::State& state, const QString& text)
{
    g_grid->setCellText({.column = 1, .row = 1}, text);
    QImage image(30, 18, QImage::Format_RGB32);
    QPainter painter(&image);
    for (auto _ : state) {
        g_form->StringGrid1DrawCell(painter, 1, 1, QRect(0, 0, 30, 18));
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
    SearchPrompt prompt;
    ProgressWindow progress;
    WaitWindow wait;
    TForm4 form(nullptr, prompt, progress, wait);
    // Every cell active: its text is painted.
    form.findChild<QComboBox*>(QStringLiteral("ComboBox10"))->setCurrentIndex(179);
    g_form = &form;
    g_grid = form.findChild<StringGrid*>(QStringLiteral("StringGrid1"));
    return RunBenchmarks(argc, argv);
}
