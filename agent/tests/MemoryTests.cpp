/*
 * Checks how free memory is read and judged, and how a ComfyUI or Velmora server is asked to give
 * memory back. The parsers get literal text, while read_blocking gets a temporary folder as its
 * file system root, so no test depends on the machine's real memory. Under pressure maybe_free
 * sends a request, which the fake backend records. GPU use comes from a script posing as
 * nvidia-smi, or from the server's own statistics when that program is absent.
 */
#include <gtest/gtest.h>

#include "comfy.hpp"
#include "error.hpp"
#include "fakes/async_run.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "memory.hpp"

using namespace agent;
using memory::Reading;

namespace {
constexpr uint64_t kGiB = 1ull << 30;

// Returns the error with its causes joined, or "(no error)" when nothing was thrown, so a missing
// exception fails the comparison visibly.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return chain_text(e);
  }
  return "(no error)";
}

// The name is fixed, so a second call with the same folder replaces the script, also for clients
// that already hold its path.
std::filesystem::path tool(const fakes::TempDir& dir, const std::string& body) {
  auto p = dir.write("nvidia-smi", "#!/bin/sh\n" + body);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}
}  // namespace

TEST(Memory, PressureRule) {
  // The limit is the larger of a fixed floor and 12% of the total. 10 of 64 GiB is 15.6% and still
  // pressed, so the floor decides there; 25 of 256 GiB is 9.8% and falls to the percentage. The
  // last two rows sit on the 12% line, about 30.7 GiB: exactly on it is not pressed, one byte less
  // is.
  struct Case {
    uint64_t available, total;
    bool pressed;
  } cases[] = {{10 * kGiB, 64 * kGiB, true},
               {25 * kGiB, 256 * kGiB, true},
               {31 * kGiB, 256 * kGiB, false},
               {12 * kGiB, 64 * kGiB, false},
               {static_cast<uint64_t>(256.0 * kGiB * 0.12), 256 * kGiB, false},
               {static_cast<uint64_t>(256.0 * kGiB * 0.12) - 1, 256 * kGiB, true}};
  for (auto& c : cases) EXPECT_EQ(memory::under_pressure(c.available, c.total), c.pressed) << c.available << " " << c.total;
}

TEST(Memory, Parsers) {
  // Values are in units of 1024 bytes whether or not "kB" follows. A missing or negative number
  // gives no reading at all.
  EXPECT_EQ(memory::parse_meminfo("MemTotal:   16   kB\nMemFree: 1 kB\nMemAvailable: 8 kB\n"), (Reading{8 * 1024, 16 * 1024}));
  EXPECT_EQ(memory::parse_meminfo("MemTotal: 16\r\nMemAvailable: +8\r\n"), (Reading{8 * 1024, 16 * 1024}));
  EXPECT_FALSE(memory::parse_meminfo("MemTotal: 16 kB\n"));
  EXPECT_FALSE(memory::parse_meminfo("MemTotal: -16 kB\nMemAvailable: 8 kB\n"));
  // The first MemTotal line counts, even when it is malformed; the valid one after it isn't used
  // instead. The next case is too large for 64 bits and must be refused, not wrapped.
  EXPECT_FALSE(memory::parse_meminfo("MemTotal: x\nMemTotal: 16\nMemAvailable: 8\n"));
  EXPECT_FALSE(memory::parse_meminfo("MemTotal: 99999999999999999999\nMemAvailable: 8\n"));

  // Available is the limit minus the use, 8 GiB - 7 GiB = 1 GiB, and stops at 0 when use is above
  // the limit. "max" means no limit, so there is nothing to report.
  EXPECT_EQ(memory::parse_cgroup("8589934592\n", "7516192768\n"), (Reading{kGiB, 8 * kGiB}));
  EXPECT_EQ(memory::parse_cgroup("10", "20"), (Reading{0, 10}));
  EXPECT_FALSE(memory::parse_cgroup("max\n", "1"));

  const std::string vm = "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
                         "Pages free: 1.\nAnonymous pages: 100.\nPages purgeable: 40.\nPages wired down: 10.\n"
                         "Pages occupied by compressor: 5.\n";
  // Used pages are anonymous less purgeable, plus wired and compressed: 100 - 40 + 10 + 5 = 75. At
  // 16384 bytes each that is 1228800, leaving 8771200 of 10000000.
  EXPECT_EQ(memory::parse_vm_stat(vm, 10000000), (Reading{10000000 - 16384 * 75, 10000000}));
  EXPECT_EQ(memory::parse_vm_stat(vm, 1000), (Reading{0, 1000}));
  auto purgeable = vm;
  purgeable.replace(purgeable.find("40."), 3, "400.");
  // With 400 purgeable pages against 100 anonymous ones the difference stops at 0, so only 10 + 5
  // = 15 pages count as used.
  EXPECT_EQ(memory::parse_vm_stat(purgeable, 10000000), (Reading{10000000 - 16384 * 15, 10000000}));
  EXPECT_FALSE(memory::parse_vm_stat("Mach Virtual Memory Statistics:\nAnonymous pages: 1.\n", 100));
  EXPECT_FALSE(memory::parse_vm_stat(vm.substr(0, vm.find("Pages occupied")), 100));
}

TEST(Memory, ReadsTheSmallerOfHostAndCgroupAndFreesOnlyUnderPressure) {
  fakes::TempDir root;
  root.write("proc/meminfo", "MemTotal: 104857600 kB\nMemAvailable: 104857600 kB\n");
  root.write("sys/fs/cgroup/memory.max", "max\n");
  root.write("sys/fs/cgroup/memory.current", "1\n");
  // No cgroup limit applies, so the host's figures stand: 104857600 kB is 100 GiB.
  EXPECT_EQ(memory::read_blocking(root.path.string()), (Reading{100 * kGiB, 100 * kGiB}));

  fakes::FakeBackend local;
  local.on_http([](auto&, auto&, auto&) { return fakes::HttpResponse{200, "{}"}; });
  auto client = comfy::ComfyClient::make(local.url());
  asio::io_context io;
  fakes::run(io, memory::maybe_free(client, root.path.string()));
  EXPECT_TRUE(local.http_requests().empty());

  root.write("sys/fs/cgroup/memory.max", "8589934592\n");
  root.write("sys/fs/cgroup/memory.current", "7516192768\n");
  // The cgroup has 1 GiB left against the host's 100, so its available and total figures are both
  // taken.
  EXPECT_EQ(memory::read_blocking(root.path.string()), (Reading{kGiB, 8 * kGiB}));
  fakes::run(io, memory::maybe_free(client, root.path.string()));
  auto requests = local.http_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/free");
  EXPECT_EQ(requests[0].body, R"({"unload_models":true,"free_memory":true})");

  std::filesystem::remove(root.path / "proc/meminfo");
  std::filesystem::remove(root.path / "sys/fs/cgroup/memory.max");
  // memory.current alone is not enough for a reading without its limit.
  EXPECT_FALSE(memory::read_blocking(root.path.string()));
}

TEST(BackendMemory, NvidiaSmiOutputAndTheFallback) {
  // Devices are summed and converted from MiB: 1200 + 300 = 1500, times 1048576 is 1572864000.
  EXPECT_EQ(comfy::parse_nvidia_smi_used("1200\n300\n"), 1572864000u);
  EXPECT_EQ(comfy::parse_nvidia_smi_used(""), 0u);
  EXPECT_EQ(comfy::parse_nvidia_smi_used("  512  \r\n\n"), 536870912u);
  EXPECT_EQ(failure_of([] { comfy::parse_nvidia_smi_used("N/A\n"); }), "nvidia-smi reported \"N/A\" for used memory");
  EXPECT_EQ(failure_of([] { comfy::parse_nvidia_smi_used("+\n"); }), "nvidia-smi reported \"+\" for used memory");

  fakes::FakeBackend local;
  std::string stats = R"({"devices": []})";
  local.on_http([&](auto&, const std::string& target, auto&) -> fakes::HttpResponse {
    if (target == "/system_stats") return {200, stats};
    return {200, ""};
  });
  auto client = comfy::ComfyClient::make(local.url());
  fakes::TempDir dir;
  // With no such program to run, the client asks /system_stats instead. There 5 and 9 give 9, not
  // their sum.
  client.gpu_probe = (dir.path / "absent-nvidia-smi").string();
  EXPECT_EQ(client.gpu_bytes(), 0u);
  stats = R"({"devices": [{"torch_vram_total": 5}, {"torch_vram_total": 9}]})";
  EXPECT_EQ(client.gpu_bytes(), 9u);
  stats = R"({"devices": [{"name": "cpu"}]})";
  EXPECT_EQ(failure_of([&] { client.gpu_bytes(); }), "a device without torch_vram_total");

  client.gpu_probe = tool(dir, "echo 1200\necho 300\n").string();
  EXPECT_EQ(client.gpu_bytes(), 1572864000u);
  // A probe that starts but fails is an error carrying its stderr; only an absent one leads to the
  // fallback.
  client.gpu_probe = tool(dir, "echo 'no devices' >&2\nexit 1\n").string();
  EXPECT_EQ(failure_of([&] { client.gpu_bytes(); }), "nvidia-smi failed: no devices");
}

TEST(BackendMemory, FreeAndWait) {
  fakes::FakeBackend local;
  local.on_http([](auto&, auto&, auto&) { return fakes::HttpResponse{200, "{}"}; });
  asio::io_context io;
  fakes::TempDir dir;
  auto server = comfy::ComfyClient::with_velmora(comfy::ComfyClient::make(local.url()), dir.path / "VERSION");
  server.gpu_probe = tool(dir, "echo 3072\n").string();
  // The probe keeps reporting 3 GiB, yet this succeeds: the Velmora route doesn't wait for that
  // figure to fall.
  fakes::run(io, server.free_and_wait(1s));
  ASSERT_EQ(local.http_requests().size(), 1u);
  EXPECT_EQ(local.http_requests()[0].target, "/api/worker/free");

  auto comfy = comfy::ComfyClient::make(local.url());
  comfy.gpu_probe = server.gpu_probe;
  EXPECT_EQ(failure_of([&] { fakes::run(io, comfy.free_and_wait(150ms, 20ms)); }), "ComfyUI still holds 3.0 GiB after /free");
  // 1 GiB still in use is accepted, while the 3 GiB above ran into the time limit.
  comfy.gpu_probe = tool(dir, "echo 1024\n").string();
  EXPECT_EQ(failure_of([&] { fakes::run(io, comfy.free_and_wait(150ms, 20ms)); }), "(no error)");
}
