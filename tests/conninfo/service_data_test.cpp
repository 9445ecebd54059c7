// The page's readers of the connection service, against the daemon fixture: what each answers
// for the cases where the service's data are thin or odd.
#include <cstring>

#include "conninfo/ConServiceData.h"
#include "tests/conninfo/page_world.h"

namespace mivtest {
namespace {

const char* const kOddScenario = R"({
  "features": 1, "adapter_check": 0, "query_state": 0,
  "locations": [
    {"name": "Erster", "tries": 5, "last_use": 4000000000, "connections": [
      {"name": "Kurz", "tries": 7, "type": "0x80010000", "device": "Modem", "descriptor": [{"raw": "0000"}]},
      {"name": "Ohne Vorwahl", "tries": 2, "type": "0x80020000", "device": "Modem",
       "descriptor": [{"box": "0x04200100"}, {"string": "0xA4200118", "value": ""},
                      {"string": "0x2420011B", "value": "0301234"},
                      {"uint": "0x84008802", "value": 1}]},
      {"name": "Fremd", "tries": 1, "type": "0x12345678", "device": "X", "descriptor": [{"box": "0x04200100"}]}
    ]},
    {"name": "Zweiter", "tries": 1, "last_use": 4000000000, "connections": []}
  ],
  "devices": [
    {"name": "ISDN", "type": "0x80020000", "state": 1, "available": "0x0",
     "descriptor": [{"box": "0x04200100"}, {"uint": "0x84200107", "value": 64000}]},
    {"name": "DSL 1", "type": "0x40080002", "state": 2, "available": "0x81008410", "descriptor": [{"box": "0x05000100"}]},
    {"name": "DSL 2", "type": "0x40080004", "state": 3, "available": "0x81008411", "descriptor": [{"box": "0x05000100"}]},
    {"name": "Modem", "type": "0x80010000", "state": 1, "available": "0x0",
     "descriptor": [{"box": "0x04200100"}, {"string": "0x24200101", "value": "AT"}]},
    {"name": "Anderes", "type": "0x77000000", "state": 4, "available": "0x0", "descriptor": [{"box": "0x05000100"}]}
  ]
})";

class ServiceDataTest : public PageWorld {
protected:
    ServiceDataTest() : PageWorld(kOddScenario) {}
};

TEST_F(ServiceDataTest, ThinAndOddDataGiveTheReadersDefaults) {
    CConServiceData data;
    ASSERT_TRUE(data.IsServiceAvailable());
    char text[256];
    // Equal last use: the lower index is current (compared unsigned, above 2^31).
    ASSERT_TRUE(data.FindCurrentLocation(data.GetLocationCount(), text));
    EXPECT_STREQ(text, "Erster");
    // A descriptor of two bytes: every item of both readers gives its default.
    for (unsigned item : {1u, 2u, 3u, 4u, 10u}) {
        EXPECT_EQ(data.GetConnectionValue(0, 0, item), 0u) << item;
        std::strcpy(text, "old");
        data.GetConnectionText(0, 0, item, text);
        EXPECT_STREQ(text, "") << item;
    }
    // Empty area code: no "-"; the complete number stands in for the number.
    data.GetConnectionText(0, 1, 5, text);
    EXPECT_STREQ(text, "");
    data.GetConnectionText(0, 1, 6, text);
    EXPECT_STREQ(text, "0301234");
    EXPECT_EQ(data.GetConnectionValue(0, 1, 4), 8u);
    EXPECT_EQ(data.GetConnectionValue(0, 1, 14), 0u);  // the reconnect handler checks the tunnel
    EXPECT_EQ(data.GetConnectionValue(0, 2, 4), 0x12345678u);
    EXPECT_EQ(data.GetConnectionValue(0, 1, 99), 0u);
    // Out of range.
    EXPECT_EQ(data.GetConnectionCount(7), 0u);
    data.GetLocationName(7, text);
    EXPECT_STREQ(text, "");
    std::strcpy(text, "kept");
    EXPECT_TRUE(data.GetLocationNote(1, text));
    EXPECT_STREQ(text, "kept");
}

TEST_F(ServiceDataTest, DeviceReaders) {
    CConServiceData data;
    ASSERT_EQ(data.GetDeviceCount(), 5u);
    EXPECT_EQ(data.GetDeviceKind(0), 8u);
    EXPECT_EQ(data.GetDeviceKind(1), 3u);
    EXPECT_EQ(data.GetDeviceKind(4), 0x77000000u);
    EXPECT_EQ(data.GetDeviceKind(9), 0u);
    EXPECT_EQ(data.GetDeviceSpeed(0, 5), 64000u);
    EXPECT_EQ(data.GetDeviceSpeed(3, 5), 5u);  // no SerialSpeed in its descriptor
    char text[256] = "keep";
    data.GetDeviceSetupString(0, text);  // not a modem: the buffer stays
    EXPECT_STREQ(text, "keep");
    text[0] = '\0';
    data.GetDeviceSetupString(3, text);
    EXPECT_STREQ(text, "A");
    // State 2 is not asked; states 1, 3 and 4 are.
    EXPECT_EQ(data.CheckDeviceAvailable(1), 0u);
    EXPECT_EQ(Requests("0100840D"), 0);
    EXPECT_EQ(data.CheckDeviceAvailable(2), 0x81008411u);
    EXPECT_EQ(Requests("0100840D"), 1);
}

TEST_F(ServiceDataTest, DslStatusIsTheLastDslDevicesAnswer) {
    CConPage& page = MakePage(0, false);
    EXPECT_EQ(page.GetDslStatus(), 0x81008411u);
}


}  // namespace
}  // namespace mivtest
