// zurd-fixture: a stand-in for the outside connection-service daemon. It creates the connection
// table, the rings and the semaphores of the shared-memory transport, serves every command the
// client sends from a scenario file, and can misbehave on purpose (late or reordered replies,
// dying in the middle of a request) for the tests.
//
// Its ring code is written from the layout alone and shares nothing with the client's, so
// that one fault cannot hide in both. Environment: ZUR_IPC_DIR (the objects' folder),
// ZURD_FIXTURE_SCENARIO (the scenario file), ZURD_FIXTURE_RECORD (a file that receives every
// request, one line each), ZURD_FIXTURE_IDLE_EXIT (seconds without a client before it ends).
// Switches of the scenario for finding the daemon: "presence" (0: it holds no presence name),
// "presence_after_ms" (nothing of it exists before), "table_version", "table_pid" (the process
// its table names), "no_heartbeat".
// The scenario file is read again whenever a client connects; its texts (UTF-8) go out in code
// page 1252, as the daemon's texts do.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ipc/shared_objects.h"
#include "platform/text/cp1252.h"

using json = nlohmann::json;
using pf::ipc::Presence;
using pf::ipc::Semaphore;
using pf::ipc::SharedMemory;

namespace {

// Each connection entry has one thread, which serves one client at a time through two rings, one
// for requests and one for replies. Main creates the objects, publishes the table and starts these
// threads; EntryThread waits until a client claims its entry, ServeConnection takes frames off the
// request ring, Serve builds the answers, and the entry is then reset and offered again. The
// threads share the scenario, the record file and the properties set by clients, each under its
// own lock. The stop flag below ends the loops, and the client count holds off the idle exit.
std::atomic<bool> g_stop{false};
std::atomic<int> g_clients{0};

// Keeps the low 32 bits of an integer, so -1 in the scenario becomes 0xFFFFFFFF. Strings are read
// with base 0, which lets a scenario write codes as "0x29008100"; a leading 0 alone means octal,
// so "010" gives 8. Fractions, null, arrays and objects give the fallback.
std::uint32_t Number(const json& v, std::uint32_t fallback = 0) {
    if (v.is_number_unsigned() || v.is_number_integer()) return static_cast<std::uint32_t>(v.get<long long>());
    if (v.is_string()) return static_cast<std::uint32_t>(std::stoull(v.get<std::string>(), nullptr, 0));
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return fallback;
}
// A missing key and a non-object both give the fallback, so callers can ask for optional switches
// without testing for them first.
std::uint32_t Field(const json& o, const char* key, std::uint32_t fallback = 0) {
    return o.is_object() && o.contains(key) ? Number(o.at(key), fallback) : fallback;
}
// A text of the scenario (UTF-8) as the daemon sends texts: in code page 1252.
std::string Text(const json& o, const char* key) {
    // A missing key or a value that is not a string gives an empty text, which the callers send
    // like any other.
    return o.is_object() && o.contains(key) && o.at(key).is_string() ? pf::Cp1252FromUtf8(o.at(key).get<std::string>())
                                                                      : std::string();
}

// Writes the lowest byte first whatever the machine's order: 0x2A616373 goes out as 73 63 61 2A.
// Get reads the same order back.
void Put(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    out.insert(out.end(), b, b + 4);
}
// Reads four bytes without a check, so the caller must know that they are there. Going byte by
// byte also spares it any need for alignment, which payload words after a text do not have.
std::uint32_t Get(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A conduit descriptor from its scenario commands.
std::vector<std::uint8_t> Descriptor(const json& commands) {
    // Commands are laid one after another without padding, so a text of odd length leaves the next
    // command unaligned. The first key that matches decides the kind; a command with none of the
    // keys adds nothing.
    std::vector<std::uint8_t> blob;
    if (!commands.is_array()) return blob;
    for (const auto& c : commands) {
        if (c.contains("box")) {
            Put(blob, 0), Put(blob, Number(c["box"])), Put(blob, 0), Put(blob, 0);
        } else if (c.contains("uint")) {
            // The words are the tag 2, the property, the value's length in bytes, its kind and
            // then the value. The string and binary branches keep the same four words in front and
            // differ in length and kind (0 here, 1 for text, 2 for bytes).
            Put(blob, 2), Put(blob, Number(c["uint"])), Put(blob, 4), Put(blob, 0), Put(blob, Field(c, "value"));
        } else if (c.contains("string")) {
            const std::string s = Text(c, "value");
            // The length counts the closing zero byte: "abc" is sent with length 4. It is taken
            // after the conversion to code page 1252, where an accented letter is one byte and not
            // two as in UTF-8.
            Put(blob, 2), Put(blob, Number(c["string"])), Put(blob, static_cast<std::uint32_t>(s.size() + 1)), Put(blob, 1);
            blob.insert(blob.end(), s.begin(), s.end());
            blob.push_back(0);
        } else if (c.contains("binary")) {
            const std::string hex = Text(c, "hex");
            std::vector<std::uint8_t> bytes;
            // Two hex digits make a byte, so "0aff" gives 0A FF. The bound i + 1 < size drops a
            // single digit left at the end: "0af" gives just 0A.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            Put(blob, 2), Put(blob, Number(c["binary"])), Put(blob, static_cast<std::uint32_t>(bytes.size())), Put(blob, 2);
            blob.insert(blob.end(), bytes.begin(), bytes.end());
        } else if (c.contains("raw")) {
            const std::string hex = Text(c, "raw");
            // Raw bytes go in without the tag, property and length words, so a scenario can build
            // descriptors that the other branches would not produce.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) blob.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
    }
    return blob;
}

// --- the ring, from the layout --------------------------------------------------------------

constexpr std::uint32_t kUser = 12;  // the shared-memory header before the user area

// One direction of a connection, as a view on shared memory. The user area starts with 68 bytes of
// control words: capacity at 4, bytes read at 8, committed at 12, reserved at 16, the closed mark
// at 24; the data follows. The three counters run on without being reduced to the capacity, so
// differences between them are byte counts even after they wrap at 2^32.
struct Ring {
    std::unique_ptr<SharedMemory> memory;
    std::unique_ptr<Semaphore> sem;
    std::uint8_t* user = nullptr;
    std::uint32_t capacity = 0;

    // The offset is in bytes from the user area, not a word index, and must be a multiple of 4.
    // Other processes change these words at any time, hence the atomic access.
    std::atomic_ref<std::uint32_t> W(std::uint32_t off) { return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(user + off)); }
    std::uint8_t* Data() { return user + 68; }

    bool Create(const std::string& name, std::uint32_t cap) {
        // The object holds a 12-byte header, the control words, the data and a 4-byte trailer.
        // With a capacity of 65536 the user area is 65604 bytes and the whole object 65620.
        const std::uint32_t userSize = 68 + cap;
        bool existed = false;
        memory = SharedMemory::CreateOrOpen("Global\\" + name, kUser + userSize + 4, &existed);
        if (!memory) return false;
        auto* base = static_cast<std::uint8_t*>(memory->View());
        const std::uint32_t header[3] = {0x454D5853, 1, userSize};
        std::memcpy(base, header, 12);
        const std::uint32_t trailer = 0x53484D45;
        std::memcpy(base + kUser + userSize, &trailer, 4);
        user = base + kUser;
        capacity = cap;
        // An object of that name may have been there already with old counters in it, so the ring
        // is emptied whether it is new or not.
        Reset();
        sem = Semaphore::CreateOrOpen("Global\\" + name + "sem", 0, 0x7FFFFFFF);
        return sem != nullptr;
    }
    // Must run while no client uses the ring, since it sets the counters back under both sides.
    // EntryThread calls it before it offers the entry again.
    void Reset() {
        std::memset(user, 0, 68);
        const std::uint16_t offset = 68;
        // The 16-bit word at offset 2 tells where the data begins, counted from the user area; it
        // has to agree with Data().
        std::memcpy(user + 2, &offset, 2);
        // The clearing above wiped the capacity too, so it is put back each time.
        W(4).store(capacity);
        for (int i = 0; i < 10; ++i) W(28 + 4 * i).store(0xFFFFFFFF);
        W(24).store(0);
    }
    // A ring whose file was shrunk under it (its view is then zeros) is over too.
    bool Broken() { return (memory && memory->Broken()) || (sem && sem->Broken()); }
    bool Closed() { return Broken() || W(24).load() != 0; }
    void Close() {
        W(24).store(1);
        sem->Post(1);
    }
    // Reads exactly n bytes; false when the ring closes first or the fixture stops.
    bool ReadExact(std::uint8_t* out, std::uint32_t n) {
        int idle = 0;
        while (n > 0) {
            const std::uint32_t read = W(8).load(), committed = W(12).load();
            // Unsigned subtraction stays right across the wrap: with read at 0xFFFFFFF0 and
            // committed at 0x10, 32 bytes are ready.
            std::uint32_t ready = committed - read;
            if (ready == 0) {
                // Looked at only when nothing is ready, so bytes committed before the client
                // closed the ring are still read.
                if (Closed() || g_stop.load()) return false;
                // Yields for a short while first, because a busy client's next bytes tend to come
                // sooner than a sleep and a wake-up would take.
                if (++idle < 200) {
                    std::this_thread::yield();
                    continue;
                }
                // The semaphore is just a hint. Reads that found data did not take its counts, so
                // it may return at once with nothing new; the loop then looks at the counters
                // again. The limit of 100 ms lets a closed ring or a stop be noticed without a
                // post.
                sem->Wait(100);
                continue;
            }
            idle = 0;
            // More bytes than the ring can hold means that the counters are spoilt, and copying by
            // them would yield nonsense; the connection is given up instead.
            if (ready > capacity) return false;
            std::uint32_t take = std::min(ready, n);
            const std::uint32_t at = read % capacity;
            // The copy is split where the data area ends. With capacity 128, read at 120 and 20
            // bytes to take, 8 come from offset 120 and 12 from offset 0. Without a wrap the
            // second copy has length 0.
            const std::uint32_t first = std::min(take, capacity - at);
            std::memcpy(out, Data() + at, first);
            std::memcpy(out + first, Data(), take - first);
            // Moved on after the copy, because this gives the space back to the writer; earlier,
            // the bytes could be overwritten while they are being read.
            W(8).store(read + take);
            out += take;
            n -= take;
        }
        return true;
    }
    // One writer: waits for room, copies, publishes.
    bool Write(const std::uint8_t* in, std::uint32_t n) {
        while (n > 0) {
            if (Closed() || g_stop.load()) return false;
            const std::uint32_t reserved = W(16).load(), read = W(8).load();
            const std::uint32_t used = reserved - read;
            const std::uint32_t room = used == 0 ? capacity : capacity - 1 - used;
            std::uint32_t put = std::min(room, n);
            if (put == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // The mirror of the reader's split: with capacity 128, reserved at 100 and 40 bytes to
            // put, 28 go to the end of the data and 12 to its start.
            const std::uint32_t at = reserved % capacity;
            const std::uint32_t first = std::min(put, capacity - at);
            std::memcpy(Data() + at, in, first);
            std::memcpy(Data(), in + first, put - first);
            W(16).store(reserved + put);
            // The reader goes by the committed counter, so it is stored after the bytes are in
            // place. Storing it before the copy would let the client read old data.
            W(12).store(reserved + put);
            sem->Post(1);
            in += put;
            n -= put;
        }
        return true;
    }
};

// --- the daemon -----------------------------------------------------------------------------

struct Daemon {
    // The scenario as the file holds it: read again whenever a client connects, so that a
    // test (or the service's installer) can change the daemon's data between connections.
    json initial;
    // Empty when no scenario was named; Reload then leaves the file alone and serves the initial
    // scenario.
    std::string scenarioPath;
    std::mutex scenarioLock;
    std::string scenarioText;
    std::shared_ptr<const json> current;
    // The scenario of the connection that this thread is serving, set by ServeConnection. It is
    // per thread, so a client keeps the data it connected with while another entry may already
    // serve newer data.
    static thread_local const json* t_scenario;
    // Outside a connection, as in EntryThread before its loop, the pointer is null and the
    // scenario read at the start counts.
    const json& S() const { return t_scenario ? *t_scenario : initial; }

    // Returns shared ownership, so a connection's scenario stays alive when a later one replaces
    // it here. Connections that find the same text share one parsed object.
    std::shared_ptr<const json> Reload() {
        std::lock_guard<std::mutex> lock(scenarioLock);
        if (!scenarioPath.empty()) {
            std::ifstream in(scenarioPath, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.good() || in.eof()) {
                // The remembered text changes only after a successful parse. A file caught half
                // written is therefore tried again at the next connection, and the scenario before
                // it stays in force until then.
                if (text != scenarioText) {
                    try {
                        current = std::make_shared<const json>(json::parse(text));
                        scenarioText = text;
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "zurd-fixture: scenario %s: %s (kept the one before)\n", scenarioPath.c_str(), e.what());
                    }
                }
            }
        }
        if (!current) current = std::make_shared<const json>(initial);
        return current;
    }
    std::unique_ptr<SharedMemory> table;
    std::uint8_t* tableUser = nullptr;
    std::uint32_t entries = 8;
    std::uint32_t capacity = 65536;
    std::mutex recordLock;
    std::FILE* record = nullptr;
    // Shared by the connections and counted up atomically, so that two clients served at once do
    // not get the same handle.
    std::atomic<std::uint32_t> nextHandle{0x48000001};
    std::mutex stateLock;
    // Belongs to the daemon and not to a connection or handle: a value set by one client is seen
    // by the next, and is not cleared when an entry is released.
    std::map<std::uint32_t, std::uint32_t> conduitInts;  // (set by the client) property -> value

    // Like Ring::W, a byte offset, but into the connection table's user area. Valid only once main
    // has set tableUser, which it does before it starts the threads.
    std::atomic_ref<std::uint32_t> T(std::uint32_t off) { return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(tableUser + off)); }

    void Record(const char* direction, std::uint32_t command, std::uint32_t handle, std::uint32_t sequence,
                const std::vector<std::uint8_t>& payload) {
        if (!record) return;
        // Entry threads write to the same file; the lock keeps each request's line in one piece.
        std::lock_guard<std::mutex> lock(recordLock);
        std::fprintf(record, "%s %08X %08X %08X ", direction, command, handle, sequence);
        for (std::uint8_t b : payload) std::fprintf(record, "%02x", b);
        std::fprintf(record, "\n");
        // Flushed for each line because "die_on" kills the process without closing the file; the
        // request that caused it is then still on record.
        std::fflush(record);
    }

    // Returns a reference into the scenario, valid while the connection's snapshot lives. The key
    // is tested first, since the const operator[] of the JSON library must not be used with a key
    // that is absent.
    const json& Locations() {
        static const json empty = json::array();
        return S().contains("locations") ? S()["locations"] : empty;
    }
    const json& Devices() {
        static const json empty = json::array();
        return S().contains("devices") ? S()["devices"] : empty;
    }

    // The integer, string or blob of a locality property; false when unknown.
    bool Locality(std::uint32_t s1, std::uint32_t s2, std::uint32_t id, std::uint32_t* number, std::string* text,
                  std::vector<std::uint8_t>* blob) {
        // s1 picks a location and s2 a connection in it, both counted from 1, with 0 for none: (0,
        // 0) asks about the whole list, (2, 0) about the second location, (2, 1) about its first
        // connection. Only the output that fits the property is written. A caller that wanted
        // another kind still gets true, with its own output as it was.
        const json& locations = Locations();
        if (s1 == 0 && s2 == 0) {
            // "location_count" gives a count of its own, whatever the list holds.
            if (id == 0x89008000)
                return *number = Field(S(), "location_count", static_cast<std::uint32_t>(locations.size())), true;
            return false;
        }
        // Zero is refused before the subtraction below, where it would wrap to a huge index.
        if (s1 == 0 || s1 > locations.size()) return false;
        const json& location = locations[s1 - 1];
        const json connections = location.contains("connections") ? location["connections"] : json::array();
        if (s2 == 0) {
            switch (id) {
                case 0x29008100: return *text = Text(location, "name"), true;
                case 0x89008101: return *number = Field(location, "tries"), true;
                case 0x89008102:
                    // The scenario may state a count that differs from the list. A client that
                    // trusts it then asks for connections beyond the end, which are answered as
                    // unknown.
                    return *number = Field(location, "connection_count", static_cast<std::uint32_t>(connections.size())), true;
                case 0x89008105: return *number = Field(location, "last_use"), true;
                case 0x89008107: return *number = location.contains("last_connections") ? 1 : 0, true;
                case 0x2900811B: return *text = Text(location, "last_connections"), true;
                default: return false;
            }
        }
        if (s2 > connections.size()) return false;
        const json& c = connections[s2 - 1];
        switch (id) {
            case 0x29008180: return *text = Text(c, "name"), true;
            case 0x89008181: return *number = Field(c, "tries"), true;
            case 0x49008182: return *blob = Descriptor(c.contains("descriptor") ? c["descriptor"] : json()), true;
            case 0x89008183: return *number = Field(c, "type"), true;
            case 0x29008184: return *text = Text(c, "device"), true;
            default: return false;
        }
    }

    std::vector<std::uint8_t> DeviceHeap() {
        // Eight bytes of heading come first, the second word being the length of the whole heap
        // with the heading included. An empty device list thus gives 8 bytes with the length 8.
        std::vector<std::uint8_t> heap;
        Put(heap, 0);
        Put(heap, 0);  // total length, filled below
        for (const auto& d : Devices()) {
            const std::vector<std::uint8_t> blob = Descriptor(d.contains("descriptor") ? d["descriptor"] : json());
            const auto n = static_cast<std::uint32_t>(blob.size());
            Put(heap, 0);
            // Counts what follows this word: 16 bytes of numbers, 268 of name, the descriptor's
            // length word, the descriptor and a closing word. A 20-byte descriptor gives 312, and
            // with the two words in front the record takes 320 bytes.
            Put(heap, 292 + n);
            Put(heap, Field(d, "a")), Put(heap, Field(d, "b")), Put(heap, Field(d, "type")), Put(heap, Field(d, "state"));
            std::string name = Text(d, "name");
            // The name field has a fixed size of 266 bytes, the last of them always zero, so a
            // longer name is cut to 265 characters. The two bytes pushed after it bring the field
            // to 268, a multiple of 4.
            name.resize(266, '\0');
            name[265] = '\0';
            heap.insert(heap.end(), name.begin(), name.end());
            heap.push_back(0), heap.push_back(0);
            Put(heap, n);
            heap.insert(heap.end(), blob.begin(), blob.end());
            Put(heap, 0);
        }
        const auto total = static_cast<std::uint32_t>(heap.size());
        // Filled in last, as the length is known only when the records are in.
        std::memcpy(heap.data() + 4, &total, 4);
        return heap;
    }

    std::uint32_t Availability(const std::uint8_t* record, std::uint32_t length) {
        // The record must reach through the name field: 16 bytes of numbers and 266 of name, 282
        // in all. It starts at the numbers, without the two words that DeviceHeap puts in front.
        if (length < 16 + 266) return 0x90000000;
        // The length is bounded by the field, so a name without a closing zero does not run on
        // into the bytes behind it. Both names are compared in code page 1252.
        std::string name(reinterpret_cast<const char*>(record + 16), strnlen(reinterpret_cast<const char*>(record + 16), 266));
        for (const auto& d : Devices())
            if (Text(d, "name") == name) return Field(d, "available");
        return 0x90000009;
    }

    // Answers one request; false when no reply is to be sent.
    bool Serve(std::uint32_t command, std::uint32_t& handle, const std::vector<std::uint8_t>& p, std::vector<std::uint8_t>& out,
               Ring& toClient) {
        // Word n of the payload, or 0 when the payload ends before it, so a short request is
        // served as if the rest were zeros. An 8-byte payload has word(0) and word(1); word(2)
        // needs 12 bytes.
        auto word = [&](std::uint32_t n) { return p.size() >= 4 * n + 4 ? Get(p.data() + 4 * n) : 0u; };
        // The reply carries the request's handle unless a command below makes a new one; that one
        // reaches the caller through the reference parameter.
        std::uint32_t replyHandle = handle;
        switch (command) {
            case 0x11000006: Put(out, Field(S(), "features", 1)); break;
            case 0x11000008: Put(out, 0), Put(out, static_cast<std::uint32_t>(getpid())); break;
            // A refused registration is told by handle 0 and not by a result word; the reply's
            // payload is empty either way.
            case 0x11000000: replyHandle = Field(S(), "refuse_register") ? 0 : nextHandle.fetch_add(1); break;
            case 0x11000001: break;
            case 0x11000007:
            case 0x11000019: Put(out, Field(S(), "adapter_check")); break;
            case 0x11000002: Put(out, 0x4C4D0001); break;
            case 0x11000004: Put(out, 0x4C430001); break;
            // For an unknown property the client's fourth word is sent back as the value, so it
            // serves as the client's default.
            case 0x09008103: {
                std::uint32_t n = 0;
                std::string t;
                std::vector<std::uint8_t> b;
                if (Locality(word(0), word(1), word(2), &n, &t, &b)) Put(out, 0), Put(out, n);
                else Put(out, 0x90000001), Put(out, word(3));
                break;
            }
            case 0x09008104: {
                std::uint32_t n = 0;
                std::string t;
                std::vector<std::uint8_t> b;
                if (Locality(word(0), word(1), word(2), &n, &t, &b)) {
                    Put(out, 0);
                    out.insert(out.end(), t.begin(), t.end());
                    out.push_back(0);
                } else {
                    Put(out, 0x90000001);
                    out.push_back(0);
                }
                break;
            }
            case 0x09008105: {
                std::uint32_t n = 0;
                std::string t;
                std::vector<std::uint8_t> b;
                if (!Locality(word(0), word(1), word(2), &n, &t, &b)) {
                    Put(out, 0x90000001), Put(out, 0);
                    break;
                }
                Put(out, 0), Put(out, static_cast<std::uint32_t>(b.size()));
                // The size is told in any case, the bytes only when the client's buffer, word(3),
                // can take them. For a 40-byte descriptor, 0 or 16 gets just the size 40, and a
                // second request with 40 gets the bytes too.
                if (word(3) >= b.size() && word(3) > 0) out.insert(out.end(), b.begin(), b.end());
                break;
            }
            case 0x09008119: Put(out, Field(S(), "attach_result")), Put(out, Field(S(), "attach_handle", 0x4C4B0001)); break;
            case 0x0900811A: Put(out, Field(S(), "query_state")); break;
            case 0x02000000: replyHandle = nextHandle.fetch_add(1); break;
            case 0x02000001: break;
            case 0x02000004: {
                std::lock_guard<std::mutex> lock(stateLock);
                // A property that was never set is created here with the value 0 and answered as
                // such.
                Put(out, 0), Put(out, conduitInts[word(0)]);
                break;
            }
            case 0x02000005: Put(out, 0), out.push_back(0); break;
            case 0x02000007: {
                std::lock_guard<std::mutex> lock(stateLock);
                conduitInts[word(0)] = word(1);
                Put(out, 0);
                break;
            }
            case 0x02000008:
            case 0x02000009:
            case 0x0200000F: Put(out, 0); break;
            case 0x01008400: replyHandle = nextHandle.fetch_add(1); break;
            case 0x01008401: break;
            case 0x01008402: {
                Put(out, 0);
                const auto heap = DeviceHeap();
                out.insert(out.end(), heap.begin(), heap.end());
                break;
            }
            case 0x01008407: Put(out, 0), Put(out, 7); break;
            case 0x01008408: Put(out, 0); break;
            // The first payload word is not part of the device record, hence the step of 4 bytes.
            case 0x0100840D: Put(out, p.size() > 4 ? Availability(p.data() + 4, static_cast<std::uint32_t>(p.size() - 4)) : 0x90000000); break;
            case 0x7E000001: {
                // Test aid: sends the payload as a message of the daemon (command, payload), then answers.
                if (p.size() >= 4) {
                    std::vector<std::uint8_t> message;
                    const std::uint32_t body = static_cast<std::uint32_t>(p.size() - 4);
                    // Framed like a reply, but with a sequence of its own and handle 0. The total
                    // counts the 20-byte header: a payload of 10 bytes gives a body of 6 and a
                    // total of 26. It is written at once, ahead of this request's own reply.
                    Put(message, 0x2A616373), Put(message, 20 + body), Put(message, 0x7F000000), Put(message, 0), Put(message, word(0));
                    message.insert(message.end(), p.begin() + 4, p.end());
                    toClient.Write(message.data(), static_cast<std::uint32_t>(message.size()));
                }
                Put(out, 0);
                break;
            }
            case 0x7E000002:
                // Test aid: writes the payload raw, unframed, and does not answer.
                toClient.Write(p.data(), static_cast<std::uint32_t>(p.size()));
                // The caller then sends nothing for this request, so the client's view of the
                // stream is just the raw bytes.
                return false;
            case 0x7E000003: Put(out, 0); out.insert(out.end(), p.begin(), p.end()); break;  // echo
            default: Put(out, 0x90000001); break;
        }
        handle = replyHandle;
        return true;
    }

    void ServeConnection(std::uint32_t index, Ring& fromClient, Ring& toClient) {
        // The local pointer keeps the scenario alive for the whole connection while S() reads it
        // through the plain pointer set next.
        const std::shared_ptr<const json> snapshot = Reload();
        t_scenario = snapshot.get();
        // Clears the pointer on leaving, whichever way that happens. Declared after the snapshot,
        // it is destroyed before it, so the pointer does not outlive its target.
        struct Forget {
            ~Forget() { t_scenario = nullptr; }
        } forget;
        const std::uint32_t window = Field(S(), "reorder_window");
        const std::uint32_t dieOn = Field(S(), "die_on");
        // A fixed seed for each entry makes the shuffles repeat from run to run, so a test that
        // fails on an order can be run again.
        std::mt19937 random(index + 1);
        struct Pending {
            std::vector<std::uint8_t> bytes;
        };
        std::vector<Pending> held;
        auto flush = [&] {
            std::shuffle(held.begin(), held.end(), random);
            for (auto& h : held) toClient.Write(h.bytes.data(), static_cast<std::uint32_t>(h.bytes.size()));
            held.clear();
        };
        for (;;) {
            std::uint8_t header[20];
            if (toClient.Closed() || !fromClient.ReadExact(header, 20)) break;
            const std::uint32_t magic = Get(header), total = Get(header + 4), sequence = Get(header + 8);
            std::uint32_t handle = Get(header + 12);
            const std::uint32_t command = Get(header + 16);
            // The total is tested against 20 before the subtraction, which would wrap for a
            // smaller one. The limit keeps a spoilt length from asking for a huge buffer. After a
            // bad header there is no telling where the next frame starts, so the connection ends.
            if (magic != 0x2A616373 || total < 20 || total - 20 > 0x1000000) break;
            std::vector<std::uint8_t> payload(total - 20);
            if (!payload.empty() && !fromClient.ReadExact(payload.data(), static_cast<std::uint32_t>(payload.size()))) break;
            Record("REQ", command, handle, sequence, payload);
            // SIGKILL cannot be caught: no ring is closed and no object released, which is how a
            // crash looks to the client. A "die_on" of 0 or none switches this off.
            if (dieOn && command == dieOn) raise(SIGKILL);
            if (S().contains("delays")) {
                char key[16];
                // The scenario's key must be spelt exactly so, with eight upper-case digits:
                // "0x0900811A" matches, "0x0900811a" does not.
                std::snprintf(key, sizeof key, "0x%08X", command);
                if (S()["delays"].contains(key))
                    std::this_thread::sleep_for(std::chrono::milliseconds(Number(S()["delays"][key])));
            }
            std::vector<std::uint8_t> out;
            if (!Serve(command, handle, payload, out, toClient)) continue;
            std::vector<std::uint8_t> reply;
            // Sequence and command are sent back as they came; with replies out of order, the
            // sequence is what lets the client tell which request each one answers.
            Put(reply, 0x2A616373), Put(reply, static_cast<std::uint32_t>(20 + out.size())), Put(reply, sequence), Put(reply, handle), Put(reply, command);
            reply.insert(reply.end(), out.begin(), out.end());
            if (window > 1) {
                held.push_back({std::move(reply)});
                // Replies go out in a shuffled batch once the window is full or the client waits.
                const std::uint32_t read = fromClient.W(8).load(), committed = fromClient.W(12).load();
                // Equal counters mean that no further request is waiting. With a window of 4 and a
                // client that sends 3 and then waits, the third finds the ring empty and the three
                // go out; waiting for a fourth would leave both sides stuck.
                if (held.size() >= window || read == committed) flush();
            } else {
                toClient.Write(reply.data(), static_cast<std::uint32_t>(reply.size()));
            }
        }
        flush();
    }

    // The objects of a connection entry: its two rings and the semaphore a client posts.
    struct Entry {
        Ring fromClient, toClient;
        std::unique_ptr<Semaphore> connSem;
    };

    bool CreateEntry(std::uint32_t index, Entry& e) {
        char name[32];
        // Entry 3 gets the rings "VekZurIpc03a" for requests and "VekZurIpc03b" for replies. The
        // names must match what the client opens.
        std::snprintf(name, sizeof name, "VekZurIpc%02u", index);
        if (!e.fromClient.Create(std::string(name) + "a", capacity) || !e.toClient.Create(std::string(name) + "b", capacity)) {
            std::fprintf(stderr, "zurd-fixture: cannot create the rings of entry %u\n", index);
            return false;
        }
        std::snprintf(name, sizeof name, "VekZurIpcConnSem%02usem", index);
        e.connSem = Semaphore::CreateOrOpen(std::string("Global\\") + name, 0, 0x7FFFFFFF);
        if (!e.connSem) std::fprintf(stderr, "zurd-fixture: cannot create the semaphore of entry %u\n", index);
        return e.connSem != nullptr;
    }

    void EntryThread(std::uint32_t index, Entry& e) {
        Ring& fromClient = e.fromClient;
        Ring& toClient = e.toClient;
        Semaphore* connSem = e.connSem.get();
        // Each entry takes 12 bytes of the table from 0x10 on, its state first: entry 2 lies at
        // 0x28. The states used here are 0 for not offered, 1 for free, 2 for out of use and 3 for
        // claimed by a client.
        const std::uint32_t entry = 0x10 + 12 * index;
        const std::uint32_t releaseWait = Field(S(), "release_wait_ms", 200);
        while (!g_stop.load()) {
            // The wait is limited so that the stop flag is looked at even when no client comes.
            if (connSem->Wait(200) != pf::ipc::SemaphoreWait::Taken) continue;
            // A post counts only with the entry claimed, so a client has to store the state 3
            // before it posts.
            if (T(entry).load() != 3) continue;
            ++g_clients;
            ServeConnection(index, fromClient, toClient);
            --g_clients;
            // The client released the entry (or went away): offer it again after a while.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(releaseWait);
            while (!g_stop.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            fromClient.Reset();
            toClient.Reset();
            // Takes away posts left over from the last client, which would otherwise wake the
            // thread for a connection that nobody made.
            while (connSem->Wait(0) == pf::ipc::SemaphoreWait::Taken) {
            }
            // Every object of the entry has been touched now: one that was shrunk shows.
            fromClient.sem->Value();
            toClient.sem->Value();
            if (fromClient.Broken() || toClient.Broken() || connSem->Broken()) {
                // Its objects are lost: the entry is kept out of use (a state of the daemon's own).
                std::fprintf(stderr, "zurd-fixture: objects of entry %u were shrunk; the entry is out of use\n", index);
                T(entry).store(2);
                return;
            }
            T(entry + 4).store(0);
            T(entry + 8).store(0);
            // Stored last: from here on a client may claim the entry, so its rings and other words
            // have to be clean by then.
            T(entry).store(1);
        }
    }
};

thread_local const json* Daemon::t_scenario = nullptr;

// Does no more than set an atomic flag, since little else is allowed in a signal handler. The
// loops of the rings, the entry threads and main look at it.
void Stop(int) { g_stop.store(true); }

int Cleanup() {
    const std::string folder = pf::ipc::ObjectFolder();
    DIR* dir = opendir(folder.c_str());
    if (!dir) return 0;
    // The names are collected first because opening an object may remove its file, and the folder
    // should not change while it is being read.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) names.push_back(e->d_name);
    closedir(dir);
    for (const auto& n : names) {
        // Opening an object whose holders are all gone removes it.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".shm") == 0) SharedMemory::Open(n.substr(0, n.size() - 4));
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".sem") == 0) Semaphore::Open(n.substr(0, n.size() - 4));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenarioPath;
    if (const char* env = std::getenv("ZURD_FIXTURE_SCENARIO")) scenarioPath = env;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Acts as soon as it is met, before a scenario is read or an object created.
        if (a == "--cleanup") return Cleanup();
        // Takes precedence over the environment variable read above.
        if (a == "--scenario" && i + 1 < argc) scenarioPath = argv[++i];
        // "-start" and "-app" are how the client starts the daemon; both just run it.
    }
    Daemon daemon;
    daemon.scenarioPath = scenarioPath;
    if (!scenarioPath.empty()) {
        std::ifstream in(scenarioPath);
        try {
            daemon.initial = json::parse(in);
        } catch (const std::exception& e) {
            // A bad or missing scenario ends the start, unlike in Reload, because there is no
            // earlier one to fall back on.
            std::fprintf(stderr, "zurd-fixture: scenario %s: %s\n", scenarioPath.c_str(), e.what());
            return 2;
        }
    } else {
        daemon.initial = json::object();
    }
    if (const char* record = std::getenv("ZURD_FIXTURE_RECORD")) daemon.record = std::fopen(record, "a");
    // The table has room for 32 entries: 0x10 + 12 * 32 is 0x190, where the process number is
    // kept.
    daemon.entries = std::min<std::uint32_t>(Field(daemon.initial, "entries", 8), 32);
    daemon.capacity = Field(daemon.initial, "capacity", 65536);
    // The ring counters wrap at 2^32, and the position counter % capacity runs on smoothly there
    // only if the capacity divides 2^32. With 100, the position would jump from 95 to 0 at the
    // wrap.
    if (daemon.capacity < 128 || (daemon.capacity & (daemon.capacity - 1)) != 0) {
        std::fprintf(stderr, "zurd-fixture: the ring capacity must be a power of two of at least 128\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = Stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // A daemon that comes up late: nothing of it exists for a while.
    if (const std::uint32_t late = Field(daemon.initial, "presence_after_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(late));
    bool existed = false;
    // Declared at this level so that the name is held until main returns, after the threads have
    // ended.
    std::unique_ptr<Presence> presence;
    // Without its presence name the daemon is found through its table only.
    if (Field(daemon.initial, "presence", 1)) {
        presence = Presence::Hold("Global\\VekZurd", &existed);
        if (!presence) {
            std::fprintf(stderr, "zurd-fixture: %s\n", existed ? "another daemon runs already" : "cannot hold the presence name");
            // Finding another daemon counts as success, so a second start does no harm: it ends
            // before it touches the rings or the table of the first.
            return existed ? 0 : 1;
        }
    } else if (SharedMemory::Exists("Global\\VekZurIpcConnTableV1")) {
        std::fprintf(stderr, "zurd-fixture: another daemon runs already\n");
        return 0;
    }
    // Every entry's objects exist before the table offers the entry: a client may take any free
    // one as soon as the table is there.
    std::vector<Daemon::Entry> entryObjects(daemon.entries);
    // The vector of objects is not resized after this point, because the threads keep references
    // to its elements.
    std::vector<bool> usable(daemon.entries);
    for (std::uint32_t i = 0; i < daemon.entries; ++i) usable[i] = daemon.CreateEntry(i, entryObjects[i]);
    daemon.table = SharedMemory::CreateOrOpen("Global\\VekZurIpcConnTableV1", 12 + 0x194 + 4, &existed);
    if (!daemon.table) {
        std::fprintf(stderr, "zurd-fixture: cannot create the connection table\n");
        return 1;
    }
    auto* base = static_cast<std::uint8_t*>(daemon.table->View());
    const std::uint32_t header[3] = {0x454D5853, 1, 0x194};
    std::memcpy(base, header, 12);
    const std::uint32_t trailer = 0x53484D45;
    std::memcpy(base + 12 + 0x194, &trailer, 4);
    daemon.tableUser = base + 12;
    // A table left by an earlier run may still show states and a version; it is cleared before the
    // new values go in.
    std::memset(daemon.tableUser, 0, 0x194);
    const std::uint32_t version = Field(daemon.initial, "table_version", 0x00010002);
    // The process the table names: this one, unless the scenario names another (one that has
    // ended, say).
    daemon.T(0x190).store(Field(daemon.initial, "table_pid", static_cast<std::uint32_t>(getpid())));
    // An entry whose objects could not be made stays at 0 and gets no thread; the others work
    // without it.
    for (std::uint32_t i = 0; i < daemon.entries; ++i) daemon.T(0x10 + 12 * i).store(usable[i] ? 1 : 0);
    daemon.T(0x0C).store(daemon.entries);
    // The version goes in last, so a client that finds it there also finds the states, the count
    // and the process number filled in.
    daemon.T(0x00).store(version);

    std::vector<std::thread> threads;
    for (std::uint32_t i = 0; i < daemon.entries; ++i)
        if (usable[i]) threads.emplace_back([&daemon, &entryObjects, i] { daemon.EntryThread(i, entryObjects[i]); });
    const bool heartbeat = !Field(daemon.initial, "no_heartbeat");
    const char* idleEnv = std::getenv("ZURD_FIXTURE_IDLE_EXIT");
    const long idleLimit = idleEnv ? std::atol(idleEnv) * 1000 : 0;
    long idle = 0;
    while (!g_stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Counts up about 20 times a second, which shows a client that the process is alive and
        // not just its table. With "no_heartbeat" it stays at 0.
        if (heartbeat) daemon.T(0x04).fetch_add(1);
        // Counts in steps of 50 ms and starts over while any client is connected. A limit of 3
        // seconds is 3000 here and is reached after 60 rounds without one; with the variable unset
        // or 0 the daemon does not end by itself.
        idle = g_clients.load() > 0 ? 0 : idle + 50;
        if (idleLimit > 0 && idle >= idleLimit) g_stop.store(true);
    }
    // The threads use the daemon, the entries' objects and the record file, so they must have
    // ended before the file is closed and the rest destroyed.
    for (auto& t : threads) t.join();
    if (daemon.record) std::fclose(daemon.record);
    return 0;
}
