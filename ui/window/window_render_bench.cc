// The window's cost per progress tick on the install screen: what it paints and presents now
// (the changed regions only) beside a full repaint and present of every frame, measured on the
// same screen in the same run; and the processor an idle window takes, beside a window that
// repaints its whole frame at every 1 ms tick.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>

#include "ui/widgets/image.h"
#include "ui/window/window_test_support.h"

namespace {

using ui::test::AppHarness;

constexpr double kFullFrameBytes = 738.0 * 468 * 4;

// The install screen shown, with the progress going.
void ShowInstall(AppHarness& h) {
  h.Start();
  h.app->SetRequestedUiState(Wickstart::UISTATE_RUNNING_INSTALL_PROGRESS);
  h.Advance(3);
}

// What a progress tick costs now: the tick, the changed regions painted and presented.
void BM_ProgressTickChangedRegions(benchmark::State& state) {
  AppHarness h;
  ShowInstall(h);
  const uint64_t bytes_before = h.display->presented_bytes();
  const int presents_before = h.display->presents();
  int step = 0;
  for (auto _ : state) {
    h.app->SetProgressZone(Wickstart::ZONE_INSTALLCLIENT_WEB, (step++ % 1000) / 1000.0f);
    h.Advance(1);
  }
  const double presents = h.display->presents() - presents_before;
  state.counters["presented_bytes_per_tick"] =
      presents > 0 ? (h.display->presented_bytes() - bytes_before) / static_cast<double>(state.iterations()) : 0;
  state.counters["full_frame_bytes"] = kFullFrameBytes;
}

// The reference: every tick paints the whole frame and presents all of it.
void BM_ProgressTickFullRepaint(benchmark::State& state) {
  AppHarness h;
  ShowInstall(h);
  auto frame = ui::Bitmap::Create(738, 468);
  ui::DrawContext context(frame.get());
  auto* bar = h.screen()->FindAs<ui::Progress>("install_progress");
  int step = 0;
  for (auto _ : state) {
    bar->SetValue((step++ % 1000) / 1000.0);
    frame->Clear();
    h.screen()->Paint(context);
    h.display->Present(*frame, {});
  }
  state.counters["presented_bytes_per_tick"] = kFullFrameBytes;
  state.counters["full_frame_bytes"] = kFullFrameBytes;
}

// One whole frame of the install screen (what a new screen or the reference costs each tick).
void BM_InstallScreenFrame(benchmark::State& state) {
  AppHarness h;
  ShowInstall(h);
  auto frame = ui::Bitmap::Create(738, 468);
  ui::DrawContext context(frame.get());
  for (auto _ : state) {
    frame->Clear();
    h.screen()->Paint(context);
    benchmark::ClobberMemory();
  }
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The processor the window takes over one second of real time on the error screen: the window
// as it is (it sleeps until it has work) beside the same window with a 1 ms timer that repaints
// and presents the whole frame every time. Reported as a percentage of one core.
void BM_IdleWindowCpu(benchmark::State& state) {
  const bool reference = state.range(0) == 1;
  for (auto _ : state) {
    ui::LoadEmbeddedFonts();
    ui::test::FakeLinks links;
    ui::test::Gate gate;
    links.configure = [&gate](ui::test::FakeBootstrap& b) {
      b.body = [&gate](Wickstart::GuiController&) { gate.Wait(); };
    };
    Wickstart::ControllerLinks l = links.Make();
    l.clock_ms = nullptr;
    Wickstart::Win32App app(std::move(l), std::make_unique<ui::HeadlessDisplay>(ui::HeadlessDisplay::Clock::kReal));
    app.Start();
    app.PostError("HVZTSLWKS0000000C", "The disk is full.", false);
    auto frame = ui::Bitmap::Create(738, 468);
    ui::DrawContext context(frame.get());
    if (reference) {
      app.loop().SetTimer(1, [&] {
        if (!app.current_screen()) return;
        frame->Clear();
        app.current_screen()->Paint(context);
        app.display().Present(*frame, {});
      });
    }
    auto run_for = [&](uint32_t ms) {
      bool done = false;
      const int t = app.loop().SetTimer(ms, [&] { done = true; });
      app.loop().RunUntil([&] { return done; });
      app.loop().KillTimer(t);
    };
    run_for(200);  // settles on the error screen
    const double c0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    run_for(1000);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_percent"] = 100.0 * (CpuSeconds() - c0) / wall;
    gate.Release();
  }
}

}  // namespace

BENCHMARK(BM_ProgressTickChangedRegions);
BENCHMARK(BM_ProgressTickFullRepaint);
BENCHMARK(BM_InstallScreenFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWindowCpu)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
