// The routing service's messages and the oxaroutingd program, run in a network namespace of the
// test's own.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pipes/message_pipe.h"
#include "platform/routing/routing_protocol.h"
#include "platform/routing/service_user.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"
#include "tests/support/thread_accounts.h"

namespace fs = std::filesystem;
using namespace pf::routing;

namespace {

// Serves as uid and gid alike: AsNobody takes on both, and the group test hands the same number to
// --allow-group.
constexpr uid_t kNobody = 65534;
// The user the server runs as when root starts it in these tests: a uid:gid of no account, so
// that the tests need no user made on the machine.
constexpr uid_t kServiceUid = 64123;
// The uid:gid form that --user takes for ids without an account, here "64123:64123". StartServer
// passes it only when the tests run as root.
const std::string kServiceUser = std::to_string(kServiceUid) + ":" + std::to_string(kServiceUid);

// The result is in network byte order, as inet_pton leaves it, so the octets lie in memory in the
// order they are written. The return value of inet_pton is not looked at: pass well-formed dotted
// addresses.
std::uint32_t Ip(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

// Pins the wire form from both sides: the sizes and some of the bytes are compared with literal
// values, then the same bytes are decoded again. A change of encoder and decoder together would
// pass the round trip alone, but not the literal bytes.
TEST(RoutingProtocolTest, RequestsHaveTheirSizesAndWordOrder) {
    Request add;
    add.code = kRequestAddRoute;
    add.destination = Ip("192.0.2.1");
    add.gateway = Ip("10.0.0.4");
    add.interfaceAddress = Ip("10.0.0.5");
    add.mask = Ip("255.255.255.255");
    // Four different bytes, so that a swapped word order shows: the low byte 0x04 has to come
    // first, which gives {4, 3, 2, 1} at the end of the message.
    add.metric = 0x01020304;
    const std::vector<std::uint8_t> bytes = EncodeRequest(add);
    // Six words of four bytes: the code, the destination, the gateway, the interface address, the
    // mask and the metric.
    ASSERT_EQ(bytes.size(), 24u);
    // Words are little-endian; an address word carries its octets in order.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{3, 0, 0, 0, 192, 0, 2, 1}));
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<std::uint8_t>{4, 3, 2, 1}));
    Request back;
    ASSERT_TRUE(DecodeRequest(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.destination, add.destination);
    EXPECT_EQ(back.gateway, add.gateway);
    EXPECT_EQ(back.interfaceAddress, add.interfaceAddress);
    EXPECT_EQ(back.metric, add.metric);

    // A request carries just the words its code needs: a list is the code alone (4 bytes), a
    // delete is the code and the destination (8 bytes). The fields left out of the braces do not
    // add to the size.
    EXPECT_EQ(EncodeRequest({kRequestListInterfaces}).size(), 4u);
    EXPECT_EQ(EncodeRequest({kRequestListRoutes}).size(), 4u);
    EXPECT_EQ(EncodeRequest({kRequestDeleteRoute, Ip("192.0.2.1")}).size(), 8u);
    // One byte less than the 24 of an add has to fail, so the decoder may not fill the missing
    // part of the last word with something of its own.
    EXPECT_FALSE(DecodeRequest(bytes.data(), 23, &back)) << "a short add";
    EXPECT_FALSE(DecodeRequest(bytes.data(), 3, &back));
    // Long enough for a code word, but 9 is the code of no request, so the size is not what fails
    // here.
    const std::uint8_t unknown[4] = {9, 0, 0, 0};
    EXPECT_FALSE(DecodeRequest(unknown, 4, &back));
}

TEST(RoutingProtocolTest, RepliesAreSortedBySizeAndFirstWord) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        // Tells which list was asked for. It matters because the message does not say so itself:
        // the same bytes of iface are an Entry in a list of interfaces and a ShortEntry in a list
        // of routes, where an entry is longer.
        bool routes;
        ReplyKind kind;
    };
    // A value with two different bytes, so that the check of returnCode below would notice a wrong
    // byte order.
    const std::vector<std::uint8_t> end = EncodeEnd(0x1234);
    const std::vector<std::uint8_t> iface = EncodeInterface({Ip("10.0.0.5"), Ip("255.255.255.0"), 3});
    const std::vector<std::uint8_t> route =
        EncodeRoute({Ip("0.0.0.0"), Ip("0.0.0.0"), Ip("10.0.0.1"), 3, 20});
    // Fewer than four bytes hold no first word and are TooShort. A first word of 0 marks an end,
    // which is a ShortEnd when its return code is cut off, as in the six-byte case. A first word
    // that is neither an end's nor an entry's gives Other, whatever follows it.
    const std::vector<Case> cases = {
        {{}, false, ReplyKind::TooShort},
        {{0, 0, 0}, false, ReplyKind::TooShort},
        {{0, 0, 0, 0, 1, 2}, false, ReplyKind::ShortEnd},
        {end, true, ReplyKind::End},
        {std::vector<std::uint8_t>(iface.begin(), iface.begin() + 12), false, ReplyKind::ShortEntry},
        {iface, false, ReplyKind::Entry},
        {iface, true, ReplyKind::ShortEntry},
        {route, true, ReplyKind::Entry},
        {{7, 0, 0, 0, 1, 1, 1, 1}, false, ReplyKind::Other},
        {{1, 0, 0, 0}, true, ReplyKind::Other},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The first case is an empty vector, whose data() may be null, so DecodeReply has to judge
        // the size before it reads a byte.
        EXPECT_EQ(DecodeReply(cases[i].bytes.data(), cases[i].bytes.size(), cases[i].routes).kind, cases[i].kind)
            << "case " << i;
    }
    EXPECT_EQ(DecodeReply(end.data(), end.size(), false).returnCode, 0x1234u);
    // The three fields have different values, so a mix-up of their places in the message would
    // show.
    const ReplyMessage i = DecodeReply(iface.data(), iface.size(), false);
    EXPECT_EQ(i.interfaceEntry.address, Ip("10.0.0.5"));
    EXPECT_EQ(i.interfaceEntry.mask, Ip("255.255.255.0"));
    EXPECT_EQ(i.interfaceEntry.interfaceIndex, 3u);
    const ReplyMessage r = DecodeReply(route.data(), route.size(), true);
    EXPECT_EQ(r.routeEntry.nextHop, Ip("10.0.0.1"));
    EXPECT_EQ(r.routeEntry.interfaceIndex, 3u);
    EXPECT_EQ(r.routeEntry.metric, 20u);
}

// Which accounts the routing server takes as its user, on the login.defs and shells files of
// the test.
TEST(RoutingServiceUserTest, OnlyASystemUserWithoutALoginShellIsOne) {
    mivtest::TempFolders folders("miv-service-user", {}, false);
    const std::string defs = folders.Path("login.defs"), shells = folders.Path("shells");
    const auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
    // The list has the awkward forms on purpose: a comment line, leading blanks, a note after a
    // shell, and nologin itself. nologin must count as no login shell although it is listed here.
    const std::string debianShells = "# /etc/shells: valid login shells\n/bin/sh\n/bin/bash\n/usr/bin/bash\n"
                                     "  /bin/dash # with a note\n/usr/sbin/nologin\n";
    struct Case {
        const char* what;
        std::string loginDefs;  // "-": no file
        std::string shellList;  // "-": no file
        uid_t uid;
        const char* shell;
        const char* why;  // "" when the account is a system user
    };
    // The expected texts are compared whole. The uid and the shell are judged separately, and when
    // both speak against the account the reasons are joined by "and", uid first. UID_MIN itself is
    // the first login uid, so 1000 is refused where 999 is taken. Numbers follow C's prefixes:
    // 0x3E8 is 1000 and 01000 is octal for 512, which is why uid 600 is refused there.
    const std::vector<Case> cases = {
        {"a system user with nologin", "UID_MIN 1000\n", debianShells, 120, "/usr/sbin/nologin", ""},
        {"a system user with false", "UID_MIN 1000\n", debianShells, 999, "/bin/false", ""},
        {"an unlisted shell is none", "UID_MIN 1000\n", debianShells, 120, "/bin/sync", ""},
        {"a login user", "UID_MIN\t\t\t 1000\n", debianShells, 1001, "/bin/bash",
         "uid 1001 is not below UID_MIN 1000 of /etc/login.defs and shell /bin/bash is a login shell"},
        {"the first login uid", "UID_MIN 1000\n", debianShells, 1000, "/usr/sbin/nologin",
         "uid 1000 is not below UID_MIN 1000 of /etc/login.defs"},
        {"a system uid with a login shell", "UID_MIN 1000\n", debianShells, 101, "/bin/bash",
         "shell /bin/bash is a login shell"},
        {"a shell after spaces and before a note", "UID_MIN 1000\n", debianShells, 101, "/bin/dash",
         "shell /bin/dash is a login shell"},
        {"an empty shell is /bin/sh", "UID_MIN 1000\n", debianShells, 101, "",
         "shell (empty, so /bin/sh) is a login shell"},
        {"no login.defs", "-", debianShells, 1000, "/usr/sbin/nologin",
         "uid 1000 is not below UID_MIN 1000 of /etc/login.defs"},
        {"a lower UID_MIN", "# UID_MIN 2000\nUID_MIN 500\n", debianShells, 600, "/usr/sbin/nologin",
         "uid 600 is not below UID_MIN 500 of /etc/login.defs"},
        {"a higher UID_MIN", "UID_MIN 2000\n", debianShells, 1500, "/usr/sbin/nologin", ""},
        {"UID_MIN in hexadecimal", "UID_MIN 0x3E8\n", debianShells, 1000, "/usr/sbin/nologin",
         "uid 1000 is not below UID_MIN 1000 of /etc/login.defs"},
        {"UID_MIN in octal", "UID_MIN 01000\n", debianShells, 600, "/usr/sbin/nologin",
         "uid 600 is not below UID_MIN 512 of /etc/login.defs"},
        {"the last UID_MIN counts", "UID_MIN 500\nUID_MIN 2000\n", debianShells, 1500, "/usr/sbin/nologin", ""},
        {"a UID_MIN that is no number leaves the default", "UID_MIN 500\nUID_MIN many\n", debianShells, 600,
         "/usr/sbin/nologin", ""},
        {"no shells file: every shell is a login shell", "UID_MIN 1000\n", "-", 101, "/opt/any/shell",
         "shell /opt/any/shell is a login shell"},
        {"no shells file: nologin is none", "UID_MIN 1000\n", "-", 101, "/sbin/nologin", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(defs.c_str());
        ::unlink(shells.c_str());
        // The files of the case before are unlinked above, so "-" really means a missing file and
        // not the text left over from the last case.
        if (c.loginDefs != "-") write(defs, c.loginDefs);
        if (c.shellList != "-") write(shells, c.shellList);
        // The paths are the test's own, yet the expected reasons name /etc/login.defs: that name
        // is fixed in the text and does not follow the path given here.
        const pf::routing::LoginFacts facts = pf::routing::LoginFacts::Read(defs, shells);
        passwd account{};
        // passwd::pw_shell is a pointer to non-const char, so the case's literal is copied into a
        // string that lives until the check is done.
        std::string shell = c.shell;
        account.pw_uid = c.uid;
        account.pw_shell = shell.data();
        EXPECT_EQ(pf::routing::WhyNotASystemUser(account, facts), c.why);
    }
    // A uid that no account has: not one that the next login user would get.
    write(defs, "UID_MIN 1000\nUID_MAX 60000\n");
    // Read again, because defs has just been rewritten with a UID_MAX, the upper end that the
    // checks of bare uids need.
    const pf::routing::LoginFacts facts = pf::routing::LoginFacts::Read(defs, shells);
    // Both sides of the login range are free for a bare uid: 64123 lies above UID_MAX 60000 and
    // 999 below UID_MIN 1000. The two checks after these show that both ends, 1000 and 60000,
    // belong to the range.
    EXPECT_EQ(pf::routing::WhyNotASystemUid(64123, facts), "");
    EXPECT_EQ(pf::routing::WhyNotASystemUid(999, facts), "");
    EXPECT_EQ(pf::routing::WhyNotASystemUid(1000, facts),
              "uid 1000 lies among the uids of login users (UID_MIN 1000 to UID_MAX 60000 of /etc/login.defs)");
    EXPECT_NE(pf::routing::WhyNotASystemUid(60000, facts), "");
}

// Which ids another user may take on in a user namespace, by the subordinate ids of a file and
// the ranges that useradd gives new users; a file in another form than the tools write tells
// nothing for sure.
TEST(RoutingServiceUserTest, AnIdThatAnotherUserMayTakeOnIsNamed) {
    mivtest::TempFolders folders("miv-subordinate", {}, false);
    const std::string file = folders.Path("subuid"), defs = folders.Path("login.defs");
    std::ofstream(defs) << "SUB_UID_MIN 100000\nSUB_UID_MAX 600100000\nSUB_UID_COUNT 65536\n"
                           "SUB_GID_MIN 200000\nSUB_GID_MAX 300000\nSUB_GID_COUNT 0\n";
    // No shells file is made here, since the checks of this test look at ids and not at shells.
    const pf::routing::LoginFacts facts = pf::routing::LoginFacts::Read(defs, folders.Path("shells"));
    const std::string debian = "alice:100000:65536\nbob:165536:65536\n";
    // The common tail of the complaints about a line. The cases put the line number and the path
    // before it, so they also check that lines are counted from 1 with comments and ranges alike.
    const std::string odd = " is not 'owner:start:count' as the system's tools write it";
    struct Case {
        const char* what;
        std::string text;  // "-": no file
        std::uint32_t id;
        std::string why;  // "" when no other user may take it on
    };
    // A range of start and count covers start to start + count - 1, so 70000:10 is 70000 to 70009
    // and a count of 0 covers nothing. With the largest 64-bit count the end would overflow and is
    // held at 18446744073709551615. The case with the NUL byte gives the length 10 to the string
    // constructor, which would otherwise stop at the NUL and lose it.
    const std::vector<Case> cases = {
        {"no file, below useradd's ranges", "-", 64123, ""},
        {"no file, in useradd's ranges", "-", 100005,
         "uid 100005 lies among the subordinate uids that useradd gives new users (SUB_UID_MIN 100000 to "
         "SUB_UID_MAX 600100000 of /etc/login.defs)"},
        {"the last of useradd's ranges", "", 600100000, "uid 600100000 lies among"},
        {"above useradd's ranges", "", 600100001, ""},
        {"the first id of a range", "a:70000:10\n", 70000, "uid 70000 is one of the uids 70000 to 70009 that"},
        {"the last id of a range", "a:70000:10\n", 70009, "uid 70009 is one of the uids 70000 to 70009 that"},
        {"the id before a range", "a:70000:10\n", 69999, ""},
        {"the id after a range", "a:70000:10\n", 70010, ""},
        {"a range of no ids", "a:70000:0\n", 70000, ""},
        {"the owner named", debian + "carol:70000:10\n", 70001, "that " + file + " gives 'carol'"},
        {"an owner by uid", "1001:70000:10\n", 70001, "gives '1001'"},
        {"an owner that the text shows as it can", std::string("a\x01\\b:70000:10\n"), 70001, "gives 'a\\x01\\x5cb'"},
        {"a range that ends beyond the ids", "a:70000:18446744073709551615\n", 4294967295u,
         "uids 70000 to 18446744073709551615 that"},
        {"a comment and empty lines", "# subordinate ids\n\n" + debian + "\n", 70000, ""},
        {"a comment line in the form of a range is one", "#a:70000:10\n", 70001, "gives '#a'"},
        {"no line end at the end", "a:70000:10", 70001, "is one of the uids 70000 to 70009"},
        {"a leading zero", debian + "a:070000:10\n", 70001, "line 3 of " + file + odd},
        {"a sign", "a:+70000:10\n", 70001, "line 1 of " + file + odd},
        {"a blank before a number", "a: 70000:10\n", 70001, "line 1 of " + file + odd},
        {"a blank after a number", "a:70000:10 \n", 70001, "line 1 of " + file + odd},
        {"a hexadecimal number", "a:0x11170:10\n", 70001, "line 1 of " + file + odd},
        {"a carriage return", "a:70000:10\r\n", 70001, "line 1 of " + file + odd},
        {"a field too few", "a:70000\n", 70001, "line 1 of " + file + odd},
        {"a field too many", "a:70000:10:1\n", 70001, "line 1 of " + file + odd},
        {"no owner", ":70000:10\n", 70001, "line 1 of " + file + odd},
        {"an empty count", "a:70000:\n", 70001, "line 1 of " + file + odd},
        {"a number beyond 64 bits", "a:70000:18446744073709551616\n", 70001, "line 1 of " + file + odd},
        {"a blank line with a blank", debian + " \n", 64123, "line 3 of " + file + odd},
        {"a NUL byte", std::string("a:70000:1\0", 10) + "0\n", 70001, "line 1 of " + file + odd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(file.c_str());
        if (c.text != "-") std::ofstream(file) << c.text;
        const pf::routing::SubordinateIds ids = pf::routing::SubordinateIds::Read(file, "uid");
        // An error of the file comes before any look at the id. The case of the line with a single
        // blank shows it: 64123 lies in no range, but the file still counts as not understood.
        const std::string why =
            ids.error.empty() ? pf::routing::WhyAnotherMayTakeOn(c.id, ids, facts) : ids.error;
        // An empty reason has to match exactly, since find("") succeeds on any text and would let
        // a wrong refusal pass.
        if (c.why.empty()) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
        // The texts end up in the server's refusal, which ExpectRefused wants in one line; an
        // owner's name or a path must not break it.
        EXPECT_EQ(why.find('\n'), std::string::npos) << "one line";
    }
    // The ranges of gids are their own, and a count of 0 gives new users none.
    std::ofstream(file) << debian;
    // The same text read for gids: the second argument picks the word used in the reasons and, as
    // the next checks show, the SUB_GID limits instead of the SUB_UID ones. Alice's range
    // 100000:65536 ends at 165535.
    pf::routing::SubordinateIds gids = pf::routing::SubordinateIds::Read(file, "gid");
    EXPECT_EQ(gids.error, "");
    EXPECT_EQ(pf::routing::WhyAnotherMayTakeOn(100005, gids, facts),
              "gid 100005 is one of the gids 100000 to 165535 that " + file + " gives 'alice'");
    // 250000 lies between SUB_GID_MIN 200000 and SUB_GID_MAX 300000, but with SUB_GID_COUNT 0
    // useradd hands out none of these. Bob's range ends at 231071, so the file does not hold the
    // id either.
    EXPECT_EQ(pf::routing::WhyAnotherMayTakeOn(250000, gids, facts), "");
    // A file that cannot be read as one tells nothing either.
    EXPECT_NE(pf::routing::SubordinateIds::Read(folders.Root(), "uid").error, "");
}

// oxaroutingd in a namespace of the test, on a pipe folder of the test.
class RoutingServerTest : public ::testing::Test {
protected:
    mivtest::SavedEnvironment m_savedEnv{"MIV_PIPE_DIR"};
    // GoogleTest runs TearDown also after a skip or a failed assertion in here, so each member
    // keeps a value that means "not there yet" until its step has worked.
    void SetUp() override {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(m_ns.Ok()) << m_ns.Error();
        ASSERT_TRUE(m_ns.AddDummy("d0", "10.0.0.5/24"));
        char pattern[] = "/tmp/miv-routing-XXXXXX";
        // mkdtemp writes the final name into the array, which is why the pattern is no constant,
        // and makes the folder with mode 0700.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);  // other users may reach the pipe
        ::setenv("MIV_PIPE_DIR", m_folder.c_str(), 1);
    }
    void TearDown() override {
        // The server goes first, so that it is no longer using the folder when the folder is
        // removed.
        if (m_server) m_ns.Stop(m_server);
        if (m_output >= 0) ::close(m_output);
        std::error_code ignored;
        if (!m_folder.empty()) fs::remove_all(m_folder, ignored);
    }

    // Returns once the server has printed its ready line, so a client may connect right after the
    // call. The assertions leave this helper only, not the test that called it; a server that
    // failed to start shows up again when the test connects.
    void StartServer(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{std::string(MIV_BINARY_DIR) + "/bin/oxaroutingd"};
        // A server started by root needs a user to change to, and the default account may not
        // exist on the machine. The caller's options come after this one.
        if (::geteuid() == 0) argv.insert(argv.end(), {"--user", kServiceUser});
        argv.insert(argv.end(), options.begin(), options.end());
        m_server = m_ns.Spawn(argv, &m_output);
        ASSERT_NE(m_server, 0);
        std::string seen;
        ASSERT_TRUE(mivtest::WaitForOutput(m_output, "ready\n", 10000, &seen)) << seen;
    }

    // Sends one request and reads the reply up to its end.
    static std::vector<ReplyMessage> Call(pf::pipes::Connection& pipe, const std::vector<std::uint8_t>& request,
                                          bool routes) {
        // Comes back empty when the request cannot be written, and without an End when a read
        // fails or takes longer than five seconds. Callers therefore check the size before they
        // use an index.
        std::vector<ReplyMessage> replies;
        if (pipe.Write(request.data(), request.size(), 5000) != pf::pipes::Status::Ok) return replies;
        for (;;) {
            // One Read gives one whole message, which is decoded by its own size, so the buffer
            // has to hold the largest reply.
            std::uint8_t buffer[kReplyBufferSize];
            std::size_t size = 0;
            if (pipe.Read(buffer, sizeof buffer, &size, 5000) != pf::pipes::Status::Ok) break;
            replies.push_back(DecodeReply(buffer, size, routes));
            if (replies.back().kind == ReplyKind::End) break;
        }
        return replies;
    }

    static Request AddRequest(const char* destination) {
        Request add;
        add.code = kRequestAddRoute;
        add.destination = Ip(destination);
        add.gateway = Ip("10.0.0.4");
        add.interfaceAddress = Ip("10.0.0.5");
        add.mask = Ip("255.255.255.255");
        add.metric = 0;
        return add;
    }

    // Starts the server with these options alone and expects it to refuse in one line that says
    // `says`, with exit code 2.
    void ExpectRefused(const std::vector<std::string>& options, const std::string& says) {
        // Both output streams in one: the server's one line of refusal goes to its error output.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                      std::string(MIV_BINARY_DIR) + "/bin/oxaroutingd"};
        // For sh -c the first word after the script is $0 and the others are "$@", so the script
        // runs the program with these options unchanged. Its exec replaces the shell, so the
        // process spawned here is the server itself and Stop gets the server's exit code, not the
        // shell's.
        argv.insert(argv.end(), options.begin(), options.end());
        int output = -1;
        const pid_t server = m_ns.Spawn(argv, &output);
        ASSERT_NE(server, 0);
        std::string seen;
        // The wait is meant to fail, as a refusing server never prints ready; meanwhile it gathers
        // what the server says in seen for the checks below.
        EXPECT_FALSE(mivtest::WaitForOutput(output, "ready\n", 10000, &seen)) << seen;
        ::close(output);
        int status = 0;
        ASSERT_TRUE(m_ns.Stop(server, &status));
        // WIFEXITED comes first because a server that was ended by a signal has no exit code: it
        // did start, or it crashed, and neither is a refusal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_NE(seen.find(says), std::string::npos) << seen;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 1) << "one line: " << seen;
    }

    // The real uid of a running process, -1 when it cannot be read.
    static uid_t ProcessUid(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        // The line holds the real, effective, saved and file system uid in this order. stoul skips
        // the blank before the first number and stops at the tab after it, which leaves the real
        // one.
        while (std::getline(status, line))
            if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
        return static_cast<uid_t>(-1);
    }

    // Runs the client body as another user in a child process; its exit code.
    int AsNobody(const std::function<int()>& body) {
        // Forks because a change of uid holds for the whole process and could not be taken back
        // for the tests that follow.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The gid has to change first: once the uid is no longer root's, the process has no
            // right to change its gid. Exit code 90 keeps a failure here apart from the small
            // codes that the bodies return. _exit leaves without running the test program's exit
            // handlers a second time.
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that a signal ended gives -1, which no body returns, so it cannot pass for
        // success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Asks the ip tool instead of the server, so that a test can compare what the server answered
    // with what the kernel really has.
    std::string Routes() const {
        std::string out;
        m_ns.Ip({"-4", "route", "show"}, &out);
        return out;
    }

    mivtest::NetNamespace m_ns;
    fs::path m_folder;
    // 0 and -1 stand for no server and no open output; TearDown goes by these values when SetUp or
    // StartServer did not get that far.
    pid_t m_server = 0;
    int m_output = -1;
};

// Goes through the requests on a single connection: list, add, list, delete, delete again, then
// malformed ones. The order matters, as the later steps look for the route that the add made or
// find it gone.
TEST_F(RoutingServerTest, AnswersEveryRequestOfTheProtocol) {
    StartServer();
    pf::pipes::Connection pipe;
    ASSERT_EQ(pf::pipes::Connection::Connect(kPipeName, 1000, pf::pipes::PeerPolicy::RootOrSelf(), &pipe),
              pf::pipes::Status::Ok);
    // Started by root, the server runs as kServiceUid by now, but what a client sees at the other
    // end is still uid 0.
    EXPECT_EQ(pipe.Peer().uid, 0u) << "root made the pipe";

    std::vector<ReplyMessage> replies = Call(pipe, EncodeRequest({kRequestListInterfaces}), false);
    // The entries come in the order of the interfaces, so lo is at index 0 and d0 at index 1, and
    // the end of the reply counts as a message too.
    ASSERT_EQ(replies.size(), 3u) << "lo, d0, end";
    EXPECT_EQ(replies[1].interfaceEntry.address, Ip("10.0.0.5"));
    EXPECT_EQ(replies[1].interfaceEntry.mask, Ip("255.255.255.0"));
    EXPECT_EQ(replies[1].interfaceEntry.interfaceIndex, m_ns.InterfaceIndex("d0"));
    EXPECT_EQ(replies[2].returnCode, 0u);

    replies = Call(pipe, EncodeRequest(AddRequest("203.0.113.7")), false);
    // A change is answered by an end alone, whose return code is the result: 0 or an errno value.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].returnCode, 0u);
    EXPECT_NE(Routes().find("203.0.113.7 via 10.0.0.4 dev d0 proto static"), std::string::npos) << Routes();

    replies = Call(pipe, EncodeRequest({kRequestListRoutes}), true);
    bool listed = false;
    // The list also holds the connected route of d0, so the test looks for its route by
    // destination and does not count entries or rely on their order.
    for (const ReplyMessage& m : replies) {
        if (m.kind == ReplyKind::Entry && m.routeEntry.destination == Ip("203.0.113.7")) {
            listed = true;
            EXPECT_EQ(m.routeEntry.mask, Ip("255.255.255.255"));
            EXPECT_EQ(m.routeEntry.nextHop, Ip("10.0.0.4"));
            EXPECT_EQ(m.routeEntry.metric, 0u);
        }
    }
    EXPECT_TRUE(listed);

    replies = Call(pipe, EncodeRequest({kRequestDeleteRoute, Ip("203.0.113.7")}), false);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].returnCode, 0u);
    EXPECT_EQ(Routes().find("203.0.113.7"), std::string::npos);
    // The route is gone after the first delete, so the same request now has to report ESRCH, the
    // kernel's error for a route that does not exist, and not success.
    replies = Call(pipe, EncodeRequest({kRequestDeleteRoute, Ip("203.0.113.7")}), false);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].returnCode, static_cast<std::uint32_t>(ESRCH));

    // What is no request gets an end of reply with EINVAL, and the service goes on.
    for (const std::vector<std::uint8_t>& bad :
         {std::vector<std::uint8_t>{3, 0, 0}, std::vector<std::uint8_t>{9, 0, 0, 0},
          std::vector<std::uint8_t>{3, 0, 0, 0, 1, 2, 3, 4}, std::vector<std::uint8_t>(200, 1)}) {
        // In turn: too short for a code word, an unknown code, an add cut off after two words, and
        // 200 bytes, far more than the 24 of the longest request.
        replies = Call(pipe, bad, false);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].returnCode, static_cast<std::uint32_t>(EINVAL));
    }
    // The same connection still gets the full list, so a malformed message neither closes it nor
    // leaves a stray reply behind that would be read here.
    EXPECT_EQ(Call(pipe, EncodeRequest({kRequestListInterfaces}), false).size(), 3u);
}

TEST_F(RoutingServerTest, OnlyAdmittedUsersChangeRoutes) {
    StartServer();
    // Another user may list, but not change.
    const int rc = AsNobody([] {
        // This body runs in the forked child, where a failed assertion would not reach the
        // parent's test result. Each step therefore has its own return value, and the code that
        // the parent prints tells which step failed.
        pf::pipes::Connection pipe;
        if (pf::pipes::Connection::Connect(kPipeName, 1000, pf::pipes::PeerPolicy::RootOrSelf(), &pipe) !=
            pf::pipes::Status::Ok)
            return 1;
        std::vector<ReplyMessage> replies = Call(pipe, EncodeRequest(AddRequest("203.0.113.9")), false);
        if (replies.size() != 1 || replies[0].returnCode != static_cast<std::uint32_t>(EPERM)) return 2;
        // Aims at the connected route of d0, which really exists: with a made-up destination an
        // answer of ESRCH could hide that the permission was never checked. The parent looks
        // afterwards whether the route is still there.
        replies = Call(pipe, EncodeRequest({kRequestDeleteRoute, Ip("10.0.0.0")}), false);
        if (replies.size() != 1 || replies[0].returnCode != static_cast<std::uint32_t>(EPERM)) return 3;
        replies = Call(pipe, EncodeRequest({kRequestListInterfaces}), false);
        if (replies.size() != 3 || replies[2].returnCode != 0) return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The replies said EPERM; the kernel's table shows that nothing was changed before that answer
    // was sent.
    EXPECT_EQ(Routes().find("203.0.113.9"), std::string::npos);
    EXPECT_NE(Routes().find("10.0.0.0/24"), std::string::npos);
}

TEST_F(RoutingServerTest, ListedUsersAndGroupsMayChangeRoutes) {
    // The group is given as a number, and AsNobody sets the child's gid to the same number. The
    // user's uid itself is not on any list.
    StartServer({"--allow-group", std::to_string(kNobody)});
    const int rc = AsNobody([] {
        pf::pipes::Connection pipe;
        if (pf::pipes::Connection::Connect(kPipeName, 1000, pf::pipes::PeerPolicy::RootOrSelf(), &pipe) !=
            pf::pipes::Status::Ok)
            return 1;
        const std::vector<ReplyMessage> replies = Call(pipe, EncodeRequest(AddRequest("203.0.113.10")), false);
        return replies.size() == 1 && replies[0].returnCode == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(Routes().find("203.0.113.10 via 10.0.0.4"), std::string::npos) << Routes();
}

TEST_F(RoutingServerTest, RefusesToStartOnAnUnsafeFolderOrBadOptions) {
    // With write access for others, anybody could put a pipe of their own in the place of the
    // server's, so the server has to refuse this folder.
    ASSERT_EQ(::chmod(m_folder.c_str(), 0777), 0);
    const std::string program = std::string(MIV_BINARY_DIR) + "/bin/oxaroutingd";
    std::string output;
    std::vector<std::string> plain{program};
    // Without this a server started by root could stop at its missing user before it gets to the
    // folder, and the test would see the wrong refusal.
    if (::geteuid() == 0) plain.insert(plain.end(), {"--user", kServiceUser});
    // Exit code 1 is for surroundings that do not fit, 2 for options that are wrong. The folder
    // gets its good mode back before the option checks, so that their 2 cannot have to do with the
    // folder.
    EXPECT_EQ(m_ns.Run(plain, &output), 1) << output;
    EXPECT_NE(output.find("run-time folder not safe"), std::string::npos) << output;
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    EXPECT_EQ(m_ns.Run({program, "--allow-user", "no-such-user-here"}, &output), 2) << output;
    EXPECT_EQ(m_ns.Run({program, "--bogus"}, &output), 2) << output;
    EXPECT_EQ(m_ns.Run({program, "--user", "root"}, &output), 2) << output;
    EXPECT_NE(output.find("no unprivileged user"), std::string::npos) << output;
}

TEST_F(RoutingServerTest, ThePipeFolderOnTheCommandLineIsTheOneServed) {
    // Lies inside m_folder, so TearDown removes it together with the rest.
    const fs::path own = m_folder / "user-64001";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    // At this point the environment still names m_folder, so the two sources disagree and the
    // option has to win.
    StartServer({"--pipe-dir", own.string()});
    // PipePath goes by MIV_PIPE_DIR of the test process. It gives the path in m_folder here and
    // the one in own after the variable is changed below, which is also how Connect finds the pipe
    // then.
    EXPECT_FALSE(fs::exists(pf::pipes::PipePath(kPipeName))) << "not in the folder of the environment";
    ::setenv("MIV_PIPE_DIR", own.c_str(), 1);
    EXPECT_TRUE(fs::is_socket(pf::pipes::PipePath(kPipeName)));
    pf::pipes::Connection pipe;
    ASSERT_EQ(pf::pipes::Connection::Connect(kPipeName, 1000, pf::pipes::PeerPolicy::RootOrSelf(), &pipe),
              pf::pipes::Status::Ok);
    std::string output;
    EXPECT_EQ(m_ns.Run({std::string(MIV_BINARY_DIR) + "/bin/oxaroutingd", "--pipe-dir", "relative/folder"}, &output), 2)
        << output;
    EXPECT_NE(output.find("not an absolute path"), std::string::npos) << output;
}

TEST_F(RoutingServerTest, NeverRunsAsTheSharedUserAndSaysHowToMakeItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "started by root only";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* says;
    };
    // The shared user is recognised by name and by number alike. In the last case the uid is fine
    // and the gid 0 alone is the reason to refuse.
    std::vector<Case> cases = {
        {"nobody by name", {"--user", "nobody"}, "will not run as the shared user 'nobody'"},
        {"nobody by number", {"--user", "65534:65534"}, "will not run as the shared user 'nobody'"},
        {"a group of root", {"--user", "64123:0"}, "no unprivileged user"},
    };
    // Without --user the server looks for this account. On a machine that has it the server would
    // start, so the case is tried only where the account is missing.
    if (!::getpwnam("_oxarouting"))
        cases.push_back({"no user of its own", {}, "no user '_oxarouting' to run as: make it with 'adduser --system"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(c.options, c.says);
    }
}

// Every account of the uid decides, also one that only the name service knows, and no range of
// subordinate ids may hold the uid or the gid: the accounts and ranges of the test's own are in
// the server's account files (a mount namespace of the test's), beside the machine's accounts.
TEST_F(RoutingServerTest, RunsOnlyAsASystemUserAndSaysWhyNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "started by root only";
    const mivtest::LocalAccount login("login", mivtest::AccountOptions().Shell("/bin/bash"));
    ASSERT_TRUE(login.Ok()) << login.Error();
    const mivtest::LocalAccount systemWithShell("sysbash", mivtest::AccountOptions().System().Shell("/bin/bash"));
    ASSERT_TRUE(systemWithShell.Ok()) << systemWithShell.Error();
    const mivtest::LocalAccount system("sys", mivtest::AccountOptions().System());
    ASSERT_TRUE(system.Ok()) << system.Error();
    const pf::routing::LoginFacts facts = pf::routing::LoginFacts::Read();
    // These check the ground the cases stand on: the first account is a login user by its uid, the
    // second by its shell alone. On a machine with other limits the expected reasons would be
    // wrong.
    ASSERT_GE(login.Uid(), facts.firstLoginUid);
    ASSERT_LT(systemWithShell.Uid(), facts.firstLoginUid);
    ASSERT_TRUE(facts.IsLoginShell("/bin/bash")) << "bash is listed in /etc/shells";
    const std::string min = "UID_MIN " + std::to_string(facts.firstLoginUid) + " of /etc/login.defs";
    const std::string loginIds = std::to_string(login.Uid()) + ":" + std::to_string(login.Gid());
    // A login uid that no account has, far from the ones useradd gives next.
    uid_t freeLoginUid = facts.lastLoginUid;
    while (freeLoginUid > facts.firstLoginUid && ::getpwuid(freeLoginUid)) --freeLoginUid;
    // Subordinate ids that the test gives another user, between the login uids and the ones that
    // useradd gives: a range on each side of the server's bare uid, and one a little above it.
    constexpr std::uint32_t kOwned = kServiceUid + 400;
    // The order that the numbers below rely on, with the usual limits: UID_MAX 60000, then 64023
    // where the test's ranges begin, 64523 to 64622 for the owned one, then useradd's ranges from
    // 100000. An overlap would make another reason come first.
    ASSERT_GT(kServiceUid - 100, facts.lastLoginUid);
    ASSERT_LT(kOwned + 100, std::min(facts.firstSubUid, facts.firstSubGid));
    // The process id in the names keeps runs at the same time apart, and keeps them off the
    // machine's own accounts.
    const std::string owner = "mivowner" + std::to_string(::getpid());
    // The two ranges are 64023 to 64122 and 64124 to 64133, so exactly 64123 stays free between
    // them. A check that is off by one at either end would refuse kServiceUser, which the end of
    // this test expects to be taken.
    const std::string around = owner + ":" + std::to_string(kServiceUid - 100) + ":100\n" + owner + ":" +
                               std::to_string(kServiceUid + 1) + ":10\n";
    const std::string ranges = "# ranges of the test\n" + around + owner + ":" + std::to_string(kOwned) + ":100\n";
    // 64622, the last id of the owned range 64523:100, so that its upper end is tested as well.
    const std::string inRange = std::to_string(kOwned + 99);

    // The changed account files belong to this thread and the servers it starts, so the cases that
    // depend on them stay inside the lambda. A failed ASSERT here ends the lambda and not the
    // test, but it still counts as a failure of the test.
    std::thread([&] {
        mivtest::ThreadAccounts accounts;
        ASSERT_TRUE(accounts.Ok()) << accounts.Error();
        // A system account whose uid a login account shares, and one whose uid an account of the
        // name service alone shares (an account of systemd's user database, with /bin/sh).
        const std::string tag = std::to_string(::getpid());
        const uid_t shared = mivtest::ThreadAccounts::FreeId(500);
        // The search starts one above the first free id, as that id is not in the files yet and
        // would be found again.
        const uid_t sharedByRecord = mivtest::ThreadAccounts::FreeId(shared + 1);
        // Both shared uids are below the login range, so that the uid itself is no reason and only
        // the other account's shell is left as one.
        ASSERT_LT(sharedByRecord, facts.firstLoginUid);
        const std::string sys = "mivsys" + tag, sharer = "mivshare" + tag;
        const std::string sysOfRecord = "mivsysr" + tag, record = "mivrecord" + tag;
        // The fields of a passwd line, with the uid's number used for the gid too.
        const auto line = [](const std::string& name, uid_t uid, const char* shell) {
            return name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::/nonexistent:" + shell + "\n";
        };
        ASSERT_TRUE(accounts.Add("passwd", line(sys, shared, "/usr/sbin/nologin") + line(sharer, shared, "/bin/bash") +
                                               line(sysOfRecord, sharedByRecord, "/usr/sbin/nologin")));
        ASSERT_TRUE(accounts.AddUserRecord(record, sharedByRecord, sharedByRecord));
        // Makes sure that the name service really gives the record. If it did not, the uid would
        // have a system account alone and the server would rightly start, which would look like a
        // fault of the server.
        const passwd* known = ::getpwnam(record.c_str());
        ASSERT_NE(known, nullptr) << "nss-systemd does not give the record";
        const std::string sharedIds = std::to_string(shared) + ":" + std::to_string(shared);
        const std::string sharedWhy =
            "which is not a system user: it has the uid of '" + sharer + "', whose shell /bin/bash is a login shell";
        const std::string subUid = std::to_string(facts.firstSubUid + 5);
        struct Case {
            const char* what;
            std::string user;
            std::string says;
            std::string subuid;  // the text of /etc/subuid and /etc/subgid
        };
        // The cases that name an account or its uid have the harmless ranges, so that the account
        // alone is the reason. In the cases of ranges just one of uid and gid is taken, and the
        // other is the free 64123. The last case uses kServiceUser, which is fine in itself: its
        // third line has a start with a leading zero, so the file is not understood and the server
        // refuses.
        std::vector<Case> refused = {
            {"a login user", login.Name(),
             "will not run as '" + login.Name() + "', which is not a system user: its uid " +
                 std::to_string(login.Uid()) + " is not below " + min +
                 " and shell /bin/bash is a login shell; make a user of its own with 'adduser",
             ranges},
            {"a login user's uid", loginIds,
             "will not run as '" + loginIds + "', which is not a system user: it has the uid of '" + login.Name() +
                 "', whose uid " + std::to_string(login.Uid()) + " is not below " + min,
             ranges},
            {"a system uid with a login shell", systemWithShell.Name(),
             "will not run as '" + systemWithShell.Name() +
                 "', which is not a system user: its shell /bin/bash is a login shell",
             ranges},
            {"root", "root", "no unprivileged user 'root' to run as", ranges},
            {"nobody", "nobody", "will not run as the shared user 'nobody'", ranges},
            {"a login uid of no account", std::to_string(freeLoginUid) + ":" + std::to_string(freeLoginUid),
             "which is not a system user: uid " + std::to_string(freeLoginUid) + " lies among the uids of login users",
             ranges},
            {"a system uid that a login account shares", sharedIds,
             "will not run as '" + sharedIds + "', " + sharedWhy + "; make a user of its own with 'adduser", ranges},
            {"the system account of a uid that a login account shares", sys,
             "will not run as '" + sys + "', " + sharedWhy, ranges},
            {"a system account whose uid an account of the name service shares", sysOfRecord,
             "will not run as '" + sysOfRecord + "', which is not a system user: it has the uid of '" + record +
                 "', whose shell /bin/sh is a login shell",
             ranges},
            {"a bare uid in another user's subordinate uids", inRange + ":" + std::to_string(kServiceUid),
             "will not run as '" + inRange + ":" + std::to_string(kServiceUid) +
                 "', whose uid another user may take on in a user namespace: uid " + inRange + " is one of the uids " +
                 std::to_string(kOwned) + " to " + inRange + " that /etc/subuid gives '" + owner +
                 "'; make a user of its own with 'adduser",
             ranges},
            {"a bare gid in another user's subordinate gids", std::to_string(kServiceUid) + ":" + inRange,
             "whose gid another user may take on in a user namespace: gid " + inRange + " is one of the gids " +
                 std::to_string(kOwned) + " to " + inRange + " that /etc/subgid gives '" + owner + "'",
             ranges},
            {"a line of /etc/subuid in another form than the tools write", kServiceUser,
             "will not run as '" + kServiceUser +
                 "': cannot tell who else may take on its uid in a user namespace: line 3 of /etc/subuid is not "
                 "'owner:start:count' as the system's tools write it",
             around + owner + ":0" + std::to_string(kOwned) + ":100\n"},
        };
        // With a count of 0 or an empty range useradd gives out no subordinate uids, and there
        // would be nothing to refuse on such a machine.
        if (facts.subUidCount != 0 && facts.firstSubUid <= facts.lastSubUid)
            refused.push_back({"a bare uid where useradd gives new users their subordinate uids",
                               subUid + ":" + std::to_string(kServiceUid),
                               "whose uid another user may take on in a user namespace: uid " + subUid +
                                   " lies among the subordinate uids that useradd gives new users (SUB_UID_MIN " +
                                   std::to_string(facts.firstSubUid),
                               ranges});
        for (const Case& c : refused) {
            SCOPED_TRACE(c.what);
            // Both files get the same text; the reason must then name the right one, /etc/subuid
            // for the uid and /etc/subgid for the gid.
            ASSERT_TRUE(accounts.Set("subuid", c.subuid));
            ASSERT_TRUE(accounts.Set("subgid", c.subuid));
            ExpectRefused({"--user", c.user}, c.says);
        }
        // The system user is taken, and so is the bare uid between the ranges; the server runs as
        // each.
        ASSERT_TRUE(accounts.Set("subuid", ranges));
        ASSERT_TRUE(accounts.Set("subgid", ranges));
        // Checked after the refusals and on the same ranges, to show that the checks do not simply
        // turn everything away.
        const std::pair<std::string, uid_t> taken[] = {{system.Name(), system.Uid()}, {kServiceUser, kServiceUid}};
        for (const auto& [user, uid] : taken) {
            SCOPED_TRACE(user);
            int output = -1;
            const pid_t server =
                m_ns.Spawn({std::string(MIV_BINARY_DIR) + "/bin/oxaroutingd", "--user", user}, &output);
            ASSERT_NE(server, 0);
            std::string seen;
            EXPECT_TRUE(mivtest::WaitForOutput(output, "ready\n", 10000, &seen)) << seen;
            ::close(output);
            // Has to come before Stop, since the /proc entry goes with the process. The ready line
            // comes after the change of user, so the uid read here is the final one.
            EXPECT_EQ(ProcessUid(server), uid);
            EXPECT_TRUE(m_ns.Stop(server));
        }
    }).join();
}

// The other user's processes, kept alive while the test runs: the body sets them up, then the
// child waits until the object goes.
class OtherUserClients {
public:
    // Uses two pipes: over ready the child tells whether the body worked, and m_done holds the
    // child until the destructor closes it. The constructor returns after the body has finished,
    // so the test finds the clients in place. If a pipe or the setup of the user fails, Ok() stays
    // false.
    explicit OtherUserClients(const std::function<bool()>& body) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(m_done) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(m_done[1]);
            // The groups and the gid go before the uid, because the right to change them is lost
            // with root's uid. The child has closed its own copy of the write end of m_done above;
            // with that copy open, its read below would never see the end.
            if (::setgroups(0, nullptr) != 0 || ::setgid(mivtest::kOtherGid) != 0 || ::setuid(mivtest::kOtherUid) != 0)
                ::_exit(90);
            const char result = body() ? 'y' : 'n';
            if (::write(ready[1], &result, 1) != 1) ::_exit(91);
            // Nobody writes to m_done. The read returns when the parent closes its write end or
            // dies, so the child does not outlive the test program either.
            char byte;
            (void)!::read(m_done[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(m_done[0]);
        char result = 0;
        // The parent's copy of the write end is closed above, so a child that exits before it
        // writes makes this read return 0 instead of blocking for good.
        m_ok = ::read(ready[0], &result, 1) == 1 && result == 'y';
        ::close(ready[0]);
    }
    ~OtherUserClients() {
        // The close is what wakes the child, so it has to come before the wait; the other way
        // round both would wait for each other.
        if (m_done[1] >= 0) ::close(m_done[1]);
        // The check of m_pid keeps the -1 of a failed fork away from waitpid, for which -1 means
        // any child, and that could be the test's server.
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    bool Ok() const { return m_ok; }

private:
    pid_t m_pid = -1;
    int m_done[2] = {-1, -1};
    bool m_ok = false;
};

TEST_F(RoutingServerTest, AnotherUsersIdleConnectionsDoNotTurnRootAway) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    StartServer();
    // Static so that the connections outlive the body: they have to stay open while the child
    // waits. The child fills its own copy, and the one in the test process stays empty.
    static std::vector<pf::pipes::Connection> held;
    OtherUserClients other([] {
        for (int i = 0; i < 70; ++i) {
            pf::pipes::Connection pipe;
            // The result is not looked at: the server may well turn some of the 70 away. What
            // counts is that root is still served while this user holds as many as it could get.
            pf::pipes::Connection::Connect(kPipeName, 1000, pf::pipes::PeerPolicy::RootOrSelf(), &pipe);
            held.push_back(std::move(pipe));
        }
        return true;
    });
    ASSERT_TRUE(other.Ok());
    pf::pipes::Connection pipe;
    ASSERT_EQ(pf::pipes::Connection::Connect(kPipeName, 1000, pf::pipes::PeerPolicy::RootOrSelf(), &pipe),
              pf::pipes::Status::Ok);
    const std::vector<ReplyMessage> replies = Call(pipe, EncodeRequest({kRequestListInterfaces}), false);
    ASSERT_EQ(replies.size(), 3u) << "root is served";
    EXPECT_EQ(replies[2].returnCode, 0u);
    const std::vector<ReplyMessage> added = Call(pipe, EncodeRequest(AddRequest("203.0.113.20")), false);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].returnCode, 0u);
}

TEST_F(RoutingServerTest, ClientsThatDoNotReadHoldNobodyUp) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    StartServer();
    // Static for the same reason as held in the test above: the connections must stay open after
    // the body returns.
    static std::vector<pf::pipes::Connection> stalled;
    OtherUserClients other([] {
        // Requests without end on a few connections at once, none of the replies read: the
        // server's replies pile up for each of them.
        const std::vector<std::uint8_t> request = EncodeRequest({kRequestListInterfaces});
        for (int c = 0; c < 3; ++c) {
            pf::pipes::Connection pipe;
            if (pf::pipes::Connection::Connect(kPipeName, 1000, pf::pipes::PeerPolicy::RootOrSelf(), &pipe) !=
                pf::pipes::Status::Ok)
                return false;
            stalled.push_back(std::move(pipe));
        }
        // The limit ends the loop also with a server that keeps on taking requests; normally the
        // poll below ends it earlier.
        for (int sent = 0; sent < 5000; ++sent) {
            // Set when at least one connection took a request in this round. The loop uses |=,
            // which does not cut short, so each connection gets its turn. The sends do not block,
            // and a closed connection gives an error instead of a signal.
            bool any = false;
            for (pf::pipes::Connection& pipe : stalled)
                any |= ::send(pipe.Fd(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
            if (any) continue;
            // The server takes no more requests of these clients: their replies wait.
            std::vector<pollfd> p;
            for (pf::pipes::Connection& pipe : stalled) p.push_back({pipe.Fd(), POLLOUT, 0});
            // 0 means that no connection became writable within 300 ms, so the server has stopped
            // reading from these clients, which is the state the test wants before root connects.
            if (::poll(p.data(), p.size(), 300) == 0) break;
        }
        return true;
    });
    ASSERT_TRUE(other.Ok());
    // A new connection each time, as the accepting of clients might be held up as well as the
    // answering. Call gives up after five seconds without a message, so a blocked server shows as
    // a short list and not as a hanging test.
    for (int round = 0; round < 3; ++round) {
        pf::pipes::Connection pipe;
        ASSERT_EQ(pf::pipes::Connection::Connect(kPipeName, 1000, pf::pipes::PeerPolicy::RootOrSelf(), &pipe),
                  pf::pipes::Status::Ok);
        const std::vector<ReplyMessage> replies = Call(pipe, EncodeRequest({kRequestListInterfaces}), false);
        ASSERT_EQ(replies.size(), 3u) << "round " << round;
    }
}

// A /proc/<pid>/status line's value.
std::string StatusLine(pid_t pid, const std::string& key) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            // On a value of blanks alone find_first_not_of gives npos and the whole text is
            // erased. The Groups line of a process without further groups comes out as "" this
            // way.
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    // Not the empty string, so that a missing line or process cannot pass for a process without
    // groups.
    return "?";
}

TEST_F(RoutingServerTest, RunsAsAUserOfItsOwnWithOnlyNetAdminAndNoInheritedDescriptor) {
    if (::geteuid() != 0) GTEST_SKIP() << "started by root only";
    int inherited[2];
    ASSERT_EQ(::pipe(inherited), 0);  // no close-on-exec: the server is handed both ends
    struct stat pipeStat {};
    // The inode number identifies the pipe and appears in the link text of its descriptors under
    // /proc, which is compared below. Both ends share the one number.
    ASSERT_EQ(::fstat(inherited[0], &pipeStat), 0);
    StartServer();
    ::close(inherited[0]);
    ::close(inherited[1]);

    const std::string uid = std::to_string(kServiceUid);
    const std::string gid = std::to_string(kServiceUid);
    // The real, effective, saved and file system uid. The saved one matters as well: if it were
    // still 0, the process could go back to root.
    EXPECT_EQ(StatusLine(m_server, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(StatusLine(m_server, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(StatusLine(m_server, "Groups"), "");
    // CAP_NET_ADMIN is capability 12, and 1 << 12 is 0x1000. The bounding set has to be as small
    // as the others, since it limits what the process could gain later.
    const std::string netAdmin = "0000000000001000";  // bit 12
    EXPECT_EQ(StatusLine(m_server, "CapPrm"), netAdmin);
    EXPECT_EQ(StatusLine(m_server, "CapEff"), netAdmin);
    EXPECT_EQ(StatusLine(m_server, "CapBnd"), netAdmin);
    EXPECT_EQ(StatusLine(m_server, "CapInh"), "0000000000000000");
    EXPECT_EQ(StatusLine(m_server, "CapAmb"), "0000000000000000");
    EXPECT_EQ(StatusLine(m_server, "NoNewPrivs"), "1");

    const std::string fdFolder = "/proc/" + std::to_string(m_server) + "/fd";
    DIR* fds = ::opendir(fdFolder.c_str());
    ASSERT_NE(fds, nullptr);
    const std::string ours = "pipe:[" + std::to_string(pipeStat.st_ino) + "]";
    std::vector<std::string> targets;
    while (dirent* e = ::readdir(fds)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        // readlink adds no terminating zero. The array is zeroed and one byte is held back from
        // the size, so target is a proper string also when the link text is cut off or the call
        // fails.
        const ssize_t n = ::readlink((fdFolder + "/" + e->d_name).c_str(), target, sizeof target - 1);
        targets.push_back(std::string(e->d_name) + " -> " + (n > 0 ? target : "?"));
        EXPECT_NE(std::string(target), ours) << "descriptor " << e->d_name << " came from the starter";
    }
    ::closedir(fds);
    // The targets are counted as well, because the check in the loop knows just the one pipe and
    // would miss any other descriptor that was handed on.
    EXPECT_LE(targets.size(), 5u) << "the standard ones, the pipe and netlink at most";

    // It still changes routes, and its clients still see root as the pipe's server.
    pf::pipes::Connection pipe;
    ASSERT_EQ(pf::pipes::Connection::Connect(kPipeName, 1000, pf::pipes::PeerPolicy::RootOrSelf(), &pipe),
              pf::pipes::Status::Ok);
    // The checks above would also pass for a server that had dropped too much; the added route
    // shows that the one capability left is enough for its work.
    const std::vector<ReplyMessage> added = Call(pipe, EncodeRequest(AddRequest("203.0.113.21")), false);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].returnCode, 0u);
    EXPECT_NE(Routes().find("203.0.113.21 via 10.0.0.4"), std::string::npos) << Routes();
}

}  // namespace
