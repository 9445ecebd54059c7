#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conninfo/Zur/Source/Core/Win32/zurNamedSemaphoreWin32.h"
#include "conninfo/Zur/Source/Core/zurCircBuffer.h"
#include "conninfo/Zur/Source/Core/zurSharedMem.h"
#include "platform/ipc/shared_objects.h"
#include "tests/support/temp_folders.h"
#include "tests/support/zur_report_capture.h"

namespace {

// What the daemon does: a mapping with the shared-memory header and a fresh ring in it.
struct DaemonRing {
    std::unique_ptr<pf::ipc::SharedMemory> memory;
    std::uint8_t* user = nullptr;
    DaemonRing(const char* name, std::uint32_t capacity, std::uint32_t magic = 0x454D5853, std::uint32_t sizeField = 0) {
        const std::uint32_t userSize = 68 + capacity;
        memory = pf::ipc::SharedMemory::CreateOrOpen(std::string("Global\\") + name, 12 + userSize + 4, nullptr);
        auto* base = static_cast<std::uint8_t*>(memory->View());
        const std::uint32_t header[3] = {magic, 1, sizeField ? sizeField : userSize};
        std::memcpy(base, header, 12);
        const std::uint32_t trailer = 0x53484D45;
        std::memcpy(base + 12 + userSize, &trailer, 4);
        user = base + 12;
        std::memset(user, 0, 68);
        const std::uint16_t offset = 68;
        std::memcpy(user + 2, &offset, 2);
        Set(4, capacity);
        for (int i = 0; i < 10; ++i) Set(28 + 4 * i, 0xFFFFFFFF);
    }
    void Set(std::uint32_t off, std::uint32_t v) { std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(user + off)).store(v); }
    std::uint32_t Get(std::uint32_t off) { return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(user + off)).load(); }
    std::uint8_t* Data() { return user + 68; }
};

struct RingTest : ::testing::Test {
    mivtest::TempFolders folders{"zurring", {{"ZUR_IPC_DIR", "ipc"}}, true};
};

TEST_F(RingTest, CapacityLimits) {
    DaemonRing daemon("RingA", 100);
    ZURCircBuffer ring;
    ASSERT_EQ(ring.OpenSharedBuffer("RingA"), 0u);
    ASSERT_TRUE(ring.IsValid());
    std::vector<std::uint8_t> bytes(100, 7);
    EXPECT_EQ(ring.Write(bytes.data(), 100), ZURResult_OutOfMemory);
    EXPECT_EQ(daemon.Get(16), 0u);
    EXPECT_EQ(ring.Write(bytes.data(), 99), 0u);
    EXPECT_EQ(daemon.Get(12), 99u);
    EXPECT_EQ(ring.GetFreeSpace(), 0u);
}

TEST_F(RingTest, WrapAtTheEnd) {
    DaemonRing daemon("RingW", 100);
    for (std::uint32_t off : {8u, 12u, 16u}) daemon.Set(off, 90);
    ZURCircBuffer ring;
    ASSERT_EQ(ring.OpenSharedBuffer("RingW"), 0u);
    std::uint8_t bytes[30];
    for (int i = 0; i < 30; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(ring.Write(bytes, 30), 0u);
    EXPECT_EQ(daemon.Data()[90], 1);
    EXPECT_EQ(daemon.Data()[99], 10);
    EXPECT_EQ(daemon.Data()[0], 11);
    EXPECT_EQ(daemon.Data()[19], 30);
    std::uint8_t out[100] = {};
    std::uint32_t count = 0;
    ASSERT_EQ(ring.Read(out, 100, &count, 0), 0u);
    EXPECT_EQ(count, 30u);
    EXPECT_EQ(std::memcmp(out, bytes, 30), 0);
    EXPECT_EQ(daemon.Get(8), 120u);
}

TEST_F(RingTest, ReadTimeoutsAndClose) {
    DaemonRing daemon("RingT", 256);
    ZURCircBuffer ring;
    ASSERT_EQ(ring.OpenSharedBuffer("RingT"), 0u);
    std::uint8_t out[16];
    std::uint32_t count = 5;
    EXPECT_EQ(ring.Read(out, 16, &count, 0), 0u);
    EXPECT_EQ(count, 0u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ring.Read(out, 16, &count, 2500), ZURResult_Timeout);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The ring counts whole milliseconds: its 2500 can be 2499 and a fraction here.
    EXPECT_GE(ms, 2499);
    // The other side closes: a waiting reader wakes.
    ZURNamedSemaphore sem("RingT");
    std::thread closer([&] {
        ZURSleep(100);
        daemon.Set(24, 1);
        sem.Signal(1);
    });
    EXPECT_EQ(ring.Read(out, 16, &count, 0xFFFFFFFFu), ZURResult_OperationCancelled);
    closer.join();
    EXPECT_EQ(ring.Write(out, 4), ZURResult_OperationCancelled);
    EXPECT_EQ(daemon.Get(16), 0u);
}

// Once this side has closed a ring, the daemon may reset it and offer it to the next client:
// closing it again (the reader thread, the process watch and the destructor all close) leaves
// the header and the ring's semaphore to the daemon.
TEST_F(RingTest, ARingClosedHereIsNotWrittenAgain) {
    DaemonRing daemon("RingC", 256);
    auto* ring = new ZURCircBuffer;
    ASSERT_EQ(ring->OpenSharedBuffer("RingC"), 0u);
    auto sem = pf::ipc::Semaphore::Open("Global\\RingCsem");
    ASSERT_NE(sem, nullptr);
    ring->SetClosed(1);
    EXPECT_EQ(daemon.Get(24), 1u);
    EXPECT_EQ(sem->Value(), 1);
    // The daemon takes the ring back for the next client.
    daemon.Set(24, 0);
    while (sem->Wait(0) == pf::ipc::SemaphoreWait::Taken) {
    }
    ring->SetClosed(1);
    delete ring;
    EXPECT_EQ(daemon.Get(24), 0u);
    EXPECT_EQ(sem->Value(), 0);
}

TEST_F(RingTest, LaterWriteWaitsForEarlierOne) {
    // A claimed 0-9 and registered in a slot, unfinished; B writes 10-19.
    DaemonRing daemon("RingP", 256);
    daemon.Set(16, 10);
    daemon.Set(28, 0);
    ZURCircBuffer ring;
    ASSERT_EQ(ring.OpenSharedBuffer("RingP"), 0u);
    std::uint8_t bytes[10] = {};
    ASSERT_EQ(ring.Write(bytes, 10), 0u);
    EXPECT_EQ(daemon.Get(12), 0u);
    EXPECT_EQ(daemon.Get(16), 20u);
    // A finishes: unregisters and publishes up to what is claimed.
    daemon.Set(28, 0xFFFFFFFF);
    ASSERT_EQ(ring.Write(bytes, 1), 0u);
    EXPECT_EQ(daemon.Get(12), 21u);
}

TEST_F(RingTest, BadHeadersAreRefused) {
    struct Case {
        const char* name;
        std::uint32_t magic, size;
    } cases[] = {{"BadMagic", 0x12345678, 0}, {"BadSize", 0x454D5853, 0x8000001}};
    for (const auto& c : cases) {
        DaemonRing daemon(c.name, 128, c.magic, c.size);
        ZURSharedMem shared;
        ASSERT_EQ(shared.Open(c.name), 0u);
        EXPECT_FALSE(shared.HeaderValid());
        EXPECT_EQ(shared.GetUserPointer(), nullptr);
        ZURCircBuffer ring;
        EXPECT_EQ(ring.OpenSharedBuffer(c.name), 0u);
        EXPECT_FALSE(ring.IsValid());
        std::uint8_t b[4] = {};
        EXPECT_EQ(ring.Write(b, 4), ZURResult_InvalidObject);
    }
    DaemonRing good("Good", 128);
    ZURSharedMem shared;
    ASSERT_EQ(shared.Open("Good"), 0u);
    const std::uint32_t size = 68 + 128;
    EXPECT_FALSE(shared.AccessValid(size, 0));
    EXPECT_TRUE(shared.AccessValid(size - 4, 4));
    EXPECT_FALSE(shared.AccessValid(size - 4, 5));
    // A ring whose capacity does not fit its mapping is not usable.
    good.Set(4, 4096);
    ZURCircBuffer ring;
    EXPECT_EQ(ring.OpenSharedBuffer("Good"), 0u);
    EXPECT_FALSE(ring.IsValid());
    ZURSharedMem missing;
    EXPECT_EQ(missing.Open("Nothing"), ZURResult_ItemNotFound);
}

TEST_F(RingTest, NamesVanishWithTheirLastHolder) {
    {
        DaemonRing daemon("Gone", 128);
        ZURCircBuffer ring;
        ASSERT_EQ(ring.OpenSharedBuffer("Gone"), 0u);
        EXPECT_TRUE(ZURSharedMemExists("Gone"));
        EXPECT_TRUE(ZURNamedSemaphoreExists("Gone"));
    }
    EXPECT_FALSE(ZURSharedMemExists("Gone"));
    EXPECT_FALSE(ZURNamedSemaphoreExists("Gone"));
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + folders.Path("ipc") + ")\"").c_str()), 0);
}

// Two processes, four writer threads on each side, 10^5 checksummed blocks each way.
TEST_F(RingTest, TwoProcessStress) {
    constexpr std::uint32_t kBlocks = 100000, kWriters = 4;
    DaemonRing a("StressA", 1 << 16), b("StressB", 1 << 16);
    auto checksum = [](const std::uint8_t* p, std::uint32_t n) {
        std::uint32_t h = 2166136261u;
        for (std::uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
        return h;
    };
    // Block: length, writer, sequence, checksum of the body, body.
    auto writeAll = [&](ZURCircBuffer& ring) {
        std::vector<std::thread> writers;
        for (std::uint32_t w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                std::uint8_t block[16 + 200];
                for (std::uint32_t s = 0; s < kBlocks / kWriters; ++s) {
                    const std::uint32_t body = 1 + (s * 7 + w * 13) % 200;
                    for (std::uint32_t i = 0; i < body; ++i) block[16 + i] = static_cast<std::uint8_t>(s + i * w);
                    const std::uint32_t head[4] = {16 + body, w, s, checksum(block + 16, body)};
                    std::memcpy(block, head, 16);
                    if (ring.Write(block, 16 + body) != 0) return;
                }
            });
        for (auto& t : writers) t.join();
    };
    auto readAll = [&](ZURCircBuffer& ring) -> bool {
        std::vector<std::uint32_t> next(kWriters, 0);
        std::vector<std::uint8_t> pending;
        std::uint8_t chunk[4096];
        std::uint32_t seen = 0;
        while (seen < kBlocks) {
            std::uint32_t n = 0;
            if (const ZURResult r = ring.Read(chunk, sizeof chunk, &n, 20000); r != 0) {
                ADD_FAILURE() << "read " << std::hex << r << " after " << std::dec << seen;
                return false;
            }
            pending.insert(pending.end(), chunk, chunk + n);
            std::size_t at = 0;
            while (pending.size() - at >= 16) {
                std::uint32_t head[4];
                std::memcpy(head, pending.data() + at, 16);
                if (head[0] < 17 || head[0] > 216 || head[1] >= kWriters) {
                    ADD_FAILURE() << "bad head " << head[0] << " " << head[1] << " after " << seen;
                    return false;
                }
                if (pending.size() - at < head[0]) break;
                if (checksum(pending.data() + at + 16, head[0] - 16) != head[3] || head[2] != next[head[1]]) {
                    ADD_FAILURE() << "bad block of writer " << head[1] << " seq " << head[2] << " want " << next[head[1]] << " after " << seen;
                    return false;
                }
                ++next[head[1]];
                ++seen;
                at += head[0];
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
        }
        return pending.empty();
    };
    const pid_t child = fork();
    if (child == 0) {
        ZURCircBuffer toParent, fromParent;
        if (toParent.OpenSharedBuffer("StressA") || fromParent.OpenSharedBuffer("StressB")) _exit(2);
        bool ok = false;
        std::thread reader([&] { ok = readAll(fromParent); });
        writeAll(toParent);  // all of it, before the child may end
        reader.join();
        _exit(ok ? 0 : 3);
    }
    ZURCircBuffer fromChild, toChild;
    ASSERT_EQ(fromChild.OpenSharedBuffer("StressA"), 0u);
    ASSERT_EQ(toChild.OpenSharedBuffer("StressB"), 0u);
    std::thread writer([&] { writeAll(toChild); });
    EXPECT_TRUE(readAll(fromChild));
    writer.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A semaphore without a handle: every wait fails at once with ZURResult_InvalidSemaphore, a
// signal does nothing, and a ring whose semaphore has none ends its reads with that failure
// rather than spinning until its time is up.
TEST_F(RingTest, SemaphoreWithoutAHandle) {
    // A name that leaves the semaphore's suffix no room: its object cannot be made.
    const std::string tooLong(198, 's');
    struct Case {
        const char* how;
        bool init;
        const char* name;
    } cases[] = {{"never initialised", false, nullptr}, {"no name", true, nullptr}, {"name too long", true, tooLong.c_str()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ZURNamedSemaphore sem;
        if (c.init) {
            EXPECT_EQ(sem.Init(c.name), ZURResult_GeneralError);
        }
        EXPECT_FALSE(sem.HasHandle());
        for (std::uint32_t ms : {0u, 50u, 0xFFFFFFFFu}) EXPECT_EQ(sem.Wait(ms), ZURResult_InvalidSemaphore) << ms;
        sem.Signal(1);
        EXPECT_EQ(sem.Wait(0), ZURResult_InvalidSemaphore);
    }
    DaemonRing daemon(tooLong.c_str(), 128);
    ZURCircBuffer ring;
    ASSERT_EQ(ring.OpenSharedBuffer(tooLong.c_str()), 0u);
    ASSERT_TRUE(ring.IsValid());
    std::uint8_t out[16];
    std::uint32_t count = 9;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ring.Read(out, sizeof out, &count, 3000), ZURResult_InvalidSemaphore);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(count, 0u);
    // Writing needs no wait: the bytes arrive, and a read then finds them without waiting.
    const std::uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(ring.Write(bytes, 3), 0u);
    EXPECT_EQ(ring.Read(out, sizeof out, &count, 3000), 0u);
    EXPECT_EQ(count, 3u);
}

// A block that is there but cannot be mapped is reported as such, not as a missing one.
TEST(ZurSharedMem, AMappingThatCannotBeMadeIsNotAMissingOne) {
    // A block of 200 TiB exists (a sparse file, which only a memory file system takes) but no
    // address space holds it.
    char folder[] = "/dev/shm/miv-zurmap-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    mivtest::SavedEnvironment saved({"ZUR_IPC_DIR"});
    setenv("ZUR_IPC_DIR", folder, 1);
    {
        auto holder = pf::ipc::SharedMemory::CreateOrOpen("Global\\Huge", 4096, nullptr);
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(truncate((std::string(folder) + "/Huge.shm").c_str(), off_t{200} << 40), 0);
        mivtest::ZurReportCapture capture;
        ZURSharedMem huge;
        EXPECT_EQ(huge.Open("Huge"), ZURResult_OutOfMemory);
        EXPECT_TRUE(capture.Has("ZURError: [ZURResult_OutOfMemory - 0x9000000C]: Failed to open shared memory"));
        ZURSharedMem missing;
        EXPECT_EQ(missing.Open("Missing"), ZURResult_ItemNotFound);
        EXPECT_TRUE(capture.Has("ZURError: [ZURResult_ItemNotFound - 0x90000009]: Invalid shared memory handle"));
    }
    mivtest::RemoveTree(folder);
}

}  // namespace
