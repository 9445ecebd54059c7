// The diagnostic taps: frames pass both ways unchanged, the data diagnostics box shows them in
// the trace, taps go into and out of conduits cleanly, and the box type names.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oxaBoxDataScope.h"
#include "oxaBoxDiagData.h"
#include "oxaBoxSniffer.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "tests/support/log_capture.h"

namespace {

// A box of a chosen type that stands in for a neighbour: at the bottom it records what comes
// down and announces data up, handing it out by pointer or only by copy; at the top it records
// what rises to it.
class Neighbour : public OXABox {
public:
    // The type also decides the role: a box of type PPP plays the top, any other type the bottom.
    // It starts without a conduit because AddBox puts it into one later.
    explicit Neighbour(std::uint32_t type, bool offersPointer = true) : OXABox(type, nullptr), m_pointer(offersPointer) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    // The top passes writes down; the bottom is the wire and keeps them.
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        // WriteNext continues from this box, so the write reaches the tap just below with a box of
        // type PPP as its sender.
        if (GetType() == OXABoxType_PPP) return GetConduit()->WriteNext(this, buffer, length);
        // The bytes are copied with their length, since the buffer is the caller's and frames
        // contain zero bytes.
        down.emplace_back(static_cast<const char*>(buffer), length);
        return OXAResult_NoError;
    }
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        // This test comes first so that a box without pointers answers the same whether or not
        // data is waiting, and leaves the data for Read.
        if (!m_pointer) return OXAResult_Unimplemented;
        if (!m_has) return OXAResult_NoObjectsAvailable;
        // The pointer leads into m_pending and holds until the next Announce replaces the string.
        // Clearing m_has lets a frame be taken once.
        data = m_pending.data();
        length = static_cast<std::uint32_t>(m_pending.size());
        m_has = false;
        return OXAResult_NoError;
    }
    OXAResult Read(void* buffer, std::uint32_t& length) override {
        if (!m_has) return OXAResult_NoObjectsAvailable;
        // A buffer that is too small gets the needed size in length. m_has stays set, so the
        // caller can try again with a larger one.
        if (m_pending.size() > length) {
            length = static_cast<std::uint32_t>(m_pending.size());
            return OXAResult_OutOfMemory;
        }
        std::memcpy(buffer, m_pending.data(), m_pending.size());
        length = static_cast<std::uint32_t>(m_pending.size());
        m_has = false;
        return OXAResult_NoError;
    }
    // The data must be fetched inside the notification, as the announcing box drops it afterwards.
    // The pointer is tried first and a copy is made if that fails. StopNotification keeps the
    // announcement from rising further.
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t, OXAResult result, OxaInt) override {
        if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
        (void)conduit;
        void* data = nullptr;
        std::uint32_t length = 0;
        if (box->ReadPtr(data, length) == OXAResult_NoError) {
            up.emplace_back(static_cast<const char*>(data), length);
        } else {
            char buffer[2048];
            length = sizeof buffer;
            if (box->Read(buffer, length) == OXAResult_NoError) up.emplace_back(buffer, length);
        }
        // The sender is recorded even if neither read worked, so up and announcers can differ in
        // length after a failed read.
        announcers.push_back(box);
        return OXAResult_StopNotification;
    }
    // The frame is on offer just while Notify runs. Clearing m_has afterwards means that a frame
    // nobody took cannot turn up in a later read.
    void Announce(const std::string& data) {
        m_pending = data;
        m_has = true;
        Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(data.size()), true);
        m_has = false;
    }
    std::vector<std::string> down;
    std::vector<std::string> up;
    // Kept for comparing identity: it shows whether the box above was handed the tap or the box
    // below it.
    std::vector<OXABox*> announcers;

private:
    bool m_pointer;
    std::string m_pending;
    bool m_has = false;
};

class Taps : public ::testing::Test {
protected:
    void SetUp() override { core = OXACore::Create(); }
    // The conduits are locals of the test bodies, so they are gone before the core they were made
    // on is released.
    void TearDown() override { OXACore::Release(core); }
    OXACore* core = nullptr;
};

// Joining the pieces lets a search find a dump line however the trace was divided into messages.
std::string All(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& t : texts) all += t;
    return all;
}

TEST_F(Taps, FramesPassBothWaysUnchanged) {
    // The explicit length of 14 is needed because the frame holds zero bytes, which would end a
    // plain C string after three. The %s%n would do harm or change if a tap used the data as a
    // format.
    const std::string frame("\xFF\x03\x00\x21\x45\x00\x00\x14%s%n\r\n", 14);
    for (std::uint32_t type : {OXABoxType_DiagData, OXABoxType_DataScope, OXABoxType_Sniffer}) {
        // The bottom box refuses ReadPtr in the second round, which forces the read by copy, so
        // both ways through a tap are covered.
        for (bool pointer : {true, false}) {
            SCOPED_TRACE(std::string(OxaBoxTypeName(type)) + (pointer ? ", by pointer" : ", by copy"));
            OXAConduit conduit(core);
            auto* bottom = new Neighbour(OXABoxType_IP, pointer);
            auto* top = new Neighbour(OXABoxType_PPP);
            conduit.AddBox(bottom);
            ASSERT_EQ(conduit.AddBox(type), OXAResult_NoError);  // made by its type
            // AddBox with a type does not hand back the box it made. PrevBox looks upwards, so
            // from the bottom it finds the tap.
            OXABox* tap = conduit.PrevBox(bottom);
            conduit.AddBox(top);
            ASSERT_EQ(conduit.Open(), OXAResult_NoError);
            EXPECT_EQ(tap->GetState(), OXAObjectState_Open);

            bottom->Announce(frame);
            ASSERT_EQ(top->up, std::vector<std::string>{frame});
            // The data scope is not there for the data: the box above reads the box below.
            EXPECT_EQ(top->announcers[0], type == OXABoxType_DataScope ? static_cast<OXABox*>(bottom) : tap);
            // The write enters at the top, which passes it on with WriteNext through the tap to
            // the bottom.
            EXPECT_EQ(conduit.Write(frame.data(), static_cast<std::uint32_t>(frame.size())), OXAResult_NoError);
            EXPECT_EQ(bottom->down, std::vector<std::string>{frame});
            // Nothing to read outside a notification.
            char buffer[32];
            std::uint32_t length = sizeof buffer;
            EXPECT_EQ(tap->Read(buffer, length), OXAResult_NoObjectsAvailable);
            // The tap sets the length to zero when it has nothing, so a caller that ignores the
            // result does not take 32 bytes of stale buffer for data.
            EXPECT_EQ(length, 0u);
            void* data = nullptr;
            EXPECT_EQ(tap->ReadPtr(data, length), OXAResult_NoObjectsAvailable);
            EXPECT_EQ(conduit.Close(), OXAResult_NoError);
            EXPECT_EQ(tap->GetState(), OXAObjectState_Closed);
        }
    }
}

TEST_F(Taps, TheDataDiagnosticsBoxShowsFramesInTheTrace) {
    OXAConduit conduit(core);
    auto* bottom = new Neighbour(OXABoxType_IP);
    auto* diag = new OXABoxDiagData(nullptr);
    auto* top = new Neighbour(OXABoxType_PPP);
    conduit.AddBox(bottom);
    conduit.AddBox(diag);
    conduit.AddBox(top);
    ASSERT_EQ(conduit.Open(), OXAResult_NoError);

    // Twenty bytes: a full line and one of four, padded with twelve blanks.
    const std::string frame("ABCDEFGHIJKLMNO%\r\x00\x7F~", 20);
    // The same traffic runs with the debug key off and then on. Data must pass in both rounds,
    // while the dump may appear in the second alone.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        mivtest::DebugKey key(on);
        mivtest::LogCapture capture;
        bottom->Announce(frame);
        conduit.Write(frame.data(), static_cast<std::uint32_t>(frame.size()));
        // The capture is stopped before its texts are read, so the list is complete and no longer
        // growing.
        capture.Stop();
        const std::string all = All(capture.DebugTexts());
        // The arrow gives the direction, with the upper box always on the left. A line holds 16
        // bytes, with a wider gap after the eighth, and 0D, 00 and 7F show as dots in the text
        // part.
        const char* lines[] = {
            "PPP<-IP:'ABCDEFGHIJKLMNO%'-41 42 43 44 45 46 47 48   49 4A 4B 4C 4D 4E 4F 25 \n",
            "PPP<-IP:'...~'            -0D 00 7F 7E \n",
            "PPP->IP:'ABCDEFGHIJKLMNO%'-41 42 43 44 45 46 47 48   49 4A 4B 4C 4D 4E 4F 25 \n",
            "PPP->IP:'...~'            -0D 00 7F 7E \n",
        };
        // Comparing with the key's state checks both rounds at once: with the key off, finding a
        // line is the failure.
        for (const char* line : lines) EXPECT_EQ(all.find(line) != std::string::npos, on) << line;
    }
    // There is one frame from each round, so dumping it has not altered the data.
    EXPECT_EQ(top->up, (std::vector<std::string>{frame, frame}));
    EXPECT_EQ(bottom->down, (std::vector<std::string>{frame, frame}));
}

TEST_F(Taps, DumpLinesAndLabels) {
    char line[OXABoxDiagData::kLineSize];
    // The values sit on the edges of the printable range: 0x20 and 0x7E are shown as they are,
    // while 0x0D, 0x7F, 0x80 and 0xFF become dots.
    const std::uint8_t eight[] = {0x41, 0x0D, 0x25, 0x20, 0x7E, 0x7F, 0x80, 0xFF};
    EXPECT_STREQ(OXABoxDiagData::FormatDumpLine(line, sizeof line, "L", eight, 8),
                 "L:'A.% ~...'        -41 0D 25 20 7E 7F 80 FF   ");
    // The text part is filled up to 16 places, here with 15 blanks, so that the hex columns of
    // short and full lines stay aligned.
    EXPECT_STREQ(OXABoxDiagData::FormatDumpLine(line, sizeof line, "L", eight, 1), "L:'A'               -41 ");

    // A box with no neighbours labels them "?".
    OXAConduit conduit(core);
    auto* diag = new OXABoxDiagData(nullptr);
    conduit.AddBox(diag);
    ASSERT_EQ(conduit.Open(), OXAResult_NoError);
    mivtest::DebugKey key(true);
    mivtest::LogCapture capture;
    // There is no box below to take the byte, so the result is ignored and the trace alone is
    // judged.
    conduit.Write("x", 1);
    capture.Stop();
    EXPECT_NE(All(capture.DebugTexts()).find("?->?:'x'               -78 "), std::string::npos);
}

TEST_F(Taps, TheConduitPutsSniffersInAndTakesTapsOut) {
    OXAConduit conduit(core);
    // Sniffers go in as boxes are added, so this must be set before the first AddBox.
    conduit.SetSnifferEnabled(1);
    auto* bottom = new Neighbour(OXABoxType_IP);
    auto* top = new Neighbour(OXABoxType_PPP);
    conduit.AddBox(bottom);
    conduit.AddBox(top);
    std::vector<std::uint32_t> types;
    // NextBox walks downwards from the top. Two boxes end up with three sniffers: one above, one
    // between and one below.
    for (OXABox* box = conduit.TopBox(); box; box = conduit.NextBox(box)) types.push_back(box->GetType());
    EXPECT_EQ(types, (std::vector<std::uint32_t>{OXABoxType_Sniffer, OXABoxType_PPP, OXABoxType_Sniffer,
                                                 OXABoxType_IP, OXABoxType_Sniffer}));
    ASSERT_EQ(conduit.Open(), OXAResult_NoError);
    bottom->Announce("through two sniffers");
    EXPECT_EQ(top->up, std::vector<std::string>{"through two sniffers"});
    // On its way down this meets the upper sniffer, the top box and the middle sniffer. The bottom
    // box keeps it, so the lowest sniffer does not see it.
    conduit.Write("down", 4);
    EXPECT_EQ(bottom->down, std::vector<std::string>{"down"});
    ASSERT_EQ(conduit.Close(), OXAResult_NoError);

    // Taken out again, the conduit carries data as before.
    OXABox* middle = conduit.NextBox(top);
    // The type is asserted before the delete below, which would otherwise destroy the bottom box
    // if no sniffer lay between.
    ASSERT_EQ(middle->GetType(), OXABoxType_Sniffer);
    ASSERT_EQ(conduit.RemoveBox(middle), OXAResult_NoError);
    // Once removed, the box no longer belongs to the conduit, and the caller has to delete it.
    delete middle;
    EXPECT_EQ(conduit.NextBox(top), bottom);
    ASSERT_EQ(conduit.Open(), OXAResult_NoError);
    bottom->Announce("direct");
    EXPECT_EQ(top->up.back(), "direct");
    // With the sniffer gone, the announcement comes straight from the bottom box, so no link to
    // the deleted box is left in the path.
    EXPECT_EQ(top->announcers.back(), bottom);
}

TEST(BoxTypeNames, TheWholeTable) {
    const OXANameEntry* table = nullptr;
    // The table is handed out even though the id is not found, and the name is a fixed text, not
    // null.
    EXPECT_STREQ(OxaBoxTypeName(0x04040400u, &table), "Unknown Object ID");  // the sniffer has no name
    ASSERT_NE(table, nullptr);
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {0x04008000, "TFEP Finder"},     {0x04008100, "Redirector"},    {0x04008200, "IP Filter"},
        {0x04008300, "Blocking Open"},   {0x04008500, "DNS Finder"},    {0x04008600, "TFEP Info"},
        {0x04008700, "Pump"},            {0x04008800, "ReconnectHandler"}, {0x04040000, "Data Diagnostics"},
        {0x04040200, "Data Scope"},      {0x04100000, "PPP"},           {0x04100100, "IP"},
        {0x04100200, "DUN"},             {0x04100300, "FLAP"},          {0x04100400, "PPPoverTCP"},
        {0x04100500, "P3"},              {0x04100600, "SNAC"},          {0x04100700, "Socks"},
        {0x04100800, "WAN Adapter"},     {0x04100C00, "VULL"},          {0x04200000, "Serial Port"},
        {0x04200100, "Modem"},           {0x04200200, "PPPoE"},         {0x04200300, "TAPI"},
        {0x04200400, "Modem Detection"}, {0x04200600, "ISDN"},          {0x05008700, "DARE"},
        {0x05008800, "IPNAT"},           {0x05100900, "L2TP"},          {0x05100A00, "Dare Security"},
        {0x05100B00, "DARE Peer-to-Peer"}, {0x05200500, "L1XC"},        {0x08000001, "Box Registrar"},
    };
    std::vector<std::pair<std::uint32_t, std::string>> rows;
    // A row with a null name ends the table.
    for (const OXANameEntry* row = table; row->name; ++row) rows.emplace_back(row->id, row->name);
    // The order of the rows is compared as well as their content, so a new or moved row has to be
    // entered here too.
    EXPECT_EQ(rows, expected);
    for (const auto& [id, name] : expected) EXPECT_EQ(OxaBoxTypeName(id), name);
    EXPECT_STREQ(OxaBoxTypeName(0), "Unknown Object ID");
}

}  // namespace
