// What xl2tpd and pppd carry, to set beside the benchmark BM_L2TPPppLacToLns (bench/l2tp.cpp),
// which carries the same through this engine's LAC and LNS with PPP boxes on both ends: 10^4 IP
// packets of 1400 bytes from the LAC's PPP end to the LNS's. pppd needs kernel PPP, so both run
// in one user-mode Linux guest: xl2tpd as LNS on 127.0.0.1 and as LAC on 127.0.0.2, each with
// its pppd (xl2tpd's own data path, without the kernel's L2TP). The packets go out of the LAC's
// ppp device through a packet socket, at most 32 on the way at a time so that none is dropped
// for want of a queue, and are counted as they arrive on the LNS's ppp device. The benchmark
// program then runs in the same guest, so that both figures come from one (slow) machine. The
// test reports frames per second of each; it fails only when the frames do not arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/uml_lab.h"

namespace {

using namespace std::chrono_literals;
namespace lab = mivtest::lab;

constexpr int kFrames = 10000;

const char kScript[] = R"SH(
X=/run/xl2tp
mkdir -p $X /var/run/xl2tpd
echo '* * lab-tunnel-secret' >$X/secrets
chmod 600 $X/secrets
printf 'noauth\nnodefaultroute\nmtu 1500\nmru 1500\nnoccp\nnovj\nnobsdcomp\nnodeflate\nnopcomp\nnoaccomp\n' >$X/ppp.options
cat >$X/lns.conf <<EOF
[global]
listen-addr = 127.0.0.1
port = 1701
auth file = $X/secrets
[lns default]
ip range = 10.99.0.10-10.99.0.20
local ip = 10.99.0.1
hostname = xlns
require authentication = no
challenge = yes
length bit = yes
pppoptfile = $X/ppp.options
EOF
cat >$X/lac.conf <<EOF
[global]
listen-addr = 127.0.0.2
port = 1701
auth file = $X/secrets
[lac t]
lns = 127.0.0.1
hostname = xlac
autodial = yes
redial = no
challenge = yes
length bit = yes
tx bps = 10000000
pppoptfile = $X/ppp.options
EOF
cat >$X/measure.py <<'EOF'
import errno, socket, struct, subprocess, sys, time
frames = int(sys.argv[1])
def device(address):
    for line in subprocess.run(["ip", "-o", "-4", "addr"], capture_output=True, text=True).stdout.splitlines():
        words = line.split()
        if "inet" in words and words[words.index("inet") + 1] == address:
            return words[1]
    return None
deadline = time.monotonic() + 60
lns = lac = None
while (lns is None or lac is None) and time.monotonic() < deadline:
    lns, lac = device("10.99.0.1"), device("10.99.0.10")
    time.sleep(0.05)
if lns is None or lac is None:
    print("@@LAB measured error=no-ppp-devices", flush=True)
    sys.exit(1)
def received():
    with open("/sys/class/net/%s/statistics/rx_packets" % lns) as f:
        return int(f.read())
header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 1400, 0, 0, 64, 17, 0, socket.inet_aton("10.99.0.10"), socket.inet_aton("10.99.0.1"))
packet = header + bytes(1400 - len(header))
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
s.bind((lac, 0x0800))
base = received()
start = time.monotonic()
sent = 0
while sent < frames:
    if sent - (received() - base) >= 32:
        if time.monotonic() - start > 300:
            break
        time.sleep(0.0002)  # the guest has one CPU: leave it to xl2tpd and pppd
        continue
    try:
        s.send(packet)
    except OSError as e:
        # The device's queue is full: a moment later there is room.
        if e.errno != errno.ENOBUFS:
            print("@@LAB measured error=%s" % e.errno, flush=True)
            sys.exit(1)
        time.sleep(0.0002)
        continue
    sent += 1
while received() - base < sent and time.monotonic() - start < 300:
    time.sleep(0.001)
elapsed = time.monotonic() - start
print("@@LAB measured frames=%d seconds=%.3f" % (received() - base, elapsed), flush=True)
EOF
xl2tpd -D -c $X/lns.conf -s $X/secrets -p $X/lns.pid -C $X/lns.control >$OUT/xl2tpd-lns.log 2>&1 &
# The LNS listens (UDP 1701, hex 06A5) before the LAC dials.
i=0; until grep -q ':06A5 ' /proc/net/udp || [ $i -gt 500 ]; do sleep 0.02; i=$((i+1)); done
xl2tpd -D -c $X/lac.conf -s $X/secrets -p $X/lac.pid -C $X/lac.control >$OUT/xl2tpd-lac.log 2>&1 &
(
    python3 $X/measure.py @FRAMES@ >/dev/console 2>&1 || echo '@@LAB measured error=exit' >/dev/console
    # Then this engine's LAC and LNS with PPP boxes (the benchmark), in the same guest.
    if [ -x "@BENCH@" ]; then
        "@BENCH@" --benchmark_filter=BM_L2TPPppLacToLns --benchmark_out=$X/bench.json \
            --benchmark_out_format=json >$OUT/bench.log 2>&1
        python3 -c "import json; print('@@LAB engine frames_per_second=%d' % json.load(open('$X/bench.json'))['benchmarks'][0]['frames/s'])" \
            >/dev/console 2>&1 || echo '@@LAB engine error=bench' >/dev/console
    else
        echo '@@LAB engine error=no-bench' >/dev/console
    fi
) &
)SH";

TEST(Xl2tpdPppd, TenThousandFramesFromTheLacsPppToTheLnssPpp) {
    MIV_LAB_REQUIRE();
    std::string script = kScript;
    script.replace(script.find("@FRAMES@"), 8, std::to_string(kFrames));
    // The guest's root is the host's: it runs the benchmark program where the build put it.
    const std::string bench = std::string(MIV_BINARY_DIR) + "/bin/mivbench";
    for (std::size_t at; (at = script.find("@BENCH@")) != std::string::npos;) script.replace(at, 7, bench);
    lab::GuestConfig cfg;
    cfg.name = "l2tp-bench";
    cfg.role = lab::Role::Idle;
    cfg.memoryMb = 128;
    cfg.extraScript = script;
    std::string error;
    auto guest = lab::Guest::Boot(nullptr, cfg, &error);
    ASSERT_TRUE(guest) << error;
    ASSERT_TRUE(guest->WaitReady(45s, &error)) << error;
    ASSERT_TRUE(guest->WaitForEvent("ip-up", 60s)) << guest->Diagnostics();
    ASSERT_TRUE(guest->WaitForEvent("ip-up", 60s)) << guest->Diagnostics();
    const auto measured = guest->WaitForEvent("measured", 320s);
    ASSERT_TRUE(measured) << guest->Diagnostics();
    ASSERT_EQ(measured->Field("error"), "") << guest->Diagnostics();
    const int frames = std::stoi(measured->Field("frames"));
    const double seconds = std::stod(measured->Field("seconds"));
    EXPECT_EQ(frames, kFrames) << guest->Diagnostics();
    ASSERT_GT(seconds, 0);
    const double rate = frames / seconds;
    std::printf("xl2tpd and pppd (user-mode Linux): %d frames of 1400 bytes in %.3f s: %.0f frames/s\n", frames,
                seconds, rate);
    ::testing::Test::RecordProperty("frames_per_second", std::to_string(static_cast<long>(rate)));

    // The benchmark is built in the default preset only; elsewhere there is no figure to set beside.
    const auto engine = guest->WaitForEvent("engine", 300s);
    ASSERT_TRUE(engine) << guest->Diagnostics();
    if (engine->Field("error") == "no-bench") GTEST_SKIP() << "no benchmark program at " << bench;
    ASSERT_EQ(engine->Field("error"), "") << guest->Diagnostics();
    std::printf("this engine's LAC and LNS with PPP boxes, same guest: %s frames/s\n",
                engine->Field("frames_per_second").c_str());
    ::testing::Test::RecordProperty("engine_frames_per_second", engine->Field("frames_per_second"));
}

}  // namespace
