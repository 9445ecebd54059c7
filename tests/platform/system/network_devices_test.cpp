// The network adapters of a sysfs tree and the registry keys that describe them.
#include <gtest/gtest.h>

#include "platform/system/network_devices.h"
#include "platform/system/system_facts.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/support/temp_folders.h"

namespace {

using pf::RegistryRoot;

// gtest builds a new fixture object for each test, so each one starts with an empty tree of its
// own. The roots are reset to null in the destructor; otherwise a later test in the same process
// would go on reading a folder that belonged to this one.
class NetworkDevices : public ::testing::Test {
protected:
    NetworkDevices() : m_folders("miv-netdev", {}, false), f(m_folders.Root()) {
        // The database knows just one vendor and one device. A controller with any other vendor
        // number therefore has to show the fallback description.
        f.WriteFile("pci.ids", "8086  Intel Corporation\n\t100e  82540EM Gigabit Ethernet Controller\n");
        pf::SystemFactsRoots roots;
        roots.sys = f.Sys();
        roots.proc = f.Proc();
        roots.pciIds = {f.Root() + "/pci.ids"};
        pf::SetSystemFactsRootsForTest(&roots);
    }
    ~NetworkDevices() override { pf::SetSystemFactsRootsForTest(nullptr); }

    // Must stay declared before f: members are built in declaration order, and f takes its root
    // path from this one.
    mivtest::TempFolders m_folders;
    mivtest::SysfsFixture f;
};

TEST_F(NetworkDevices, InterfacesAndControllersWithoutOne) {
    // After the driver name come the subsystem vendor 0x8086, the subsystem device 0x001e and the
    // revision 2. The instance id below joins them as SUBSYS_001E8086&REV_02, with the device
    // number in front of the vendor number.
    ASSERT_TRUE(f.AddPciDevice("0000:00:03.0", 0x8086, 0x100e, 0x020000, "e1000", 0x8086, 0x001e, 0x02));
    ASSERT_TRUE(f.AddInterface("eth0", 2, 0x1003, "0000:00:03.0"));
    // Neither lo nor tun0 may appear in the result, although both have the lowest flag bit set
    // just as eth0 does. Their type numbers are 772 and 65534, where spare0 has 1.
    ASSERT_TRUE(f.AddInterface("lo", 1, 0x9, "", 772));
    ASSERT_TRUE(f.AddInterface("tun0", 5, 0x1091, "", 65534));
    // The lowest bit of the flags says whether the interface is up: 0x1082 has it clear, so this
    // one is reported disabled, while 0x1003 of eth0 has it set.
    ASSERT_TRUE(f.AddInterface("spare0", 3, 0x1082, "", 1, "Reserve-Karte"));
    // Two identical controllers without a driver, a display controller, a bad folder name.
    ASSERT_TRUE(f.AddPciDevice("0000:00:07.0", 0x8086, 0x100e, 0x020000));
    // Added after 0000:00:07.0 but expected before it, so the result can't simply follow the order
    // of creation.
    ASSERT_TRUE(f.AddPciDevice("0000:00:06.0", 0x8086, 0x100e, 0x020000));
    ASSERT_TRUE(f.AddPciDevice("0000:00:02.0", 0x1234, 0x1111, 0x030000));
    ASSERT_TRUE(f.AddPciDevice("0000:00:08.0", 0x1d6a, 0x07b1, 0x020000));
    ASSERT_TRUE(f.MakeFolder("sys/bus/pci/devices/not-an-address"));

    const auto devices = pf::ListNetworkDevices(f.Sys());
    // Two interfaces, eth0 and spare0, plus the three network controllers at 06.0, 07.0 and 08.0.
    // The controller at 03.0 is already covered by eth0 and must not be counted again.
    ASSERT_EQ(devices.size(), 5u);

    EXPECT_EQ(devices[0].interfaceName, "eth0");
    EXPECT_EQ(devices[0].serviceName, "eth0");
    // The driver and interface names win here, even though pci.ids has a name for this controller.
    EXPECT_EQ(devices[0].description, "e1000 (eth0)");
    EXPECT_EQ(devices[0].hardwareId, "pci\\ven_8086&dev_100e");
    // Built from the PCI numbers in upper-case hex, then the address, then the interface index 2
    // as IF2.
    EXPECT_EQ(devices[0].instanceId, "PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086&REV_02\\0000:00:03.0&IF2");
    EXPECT_FALSE(devices[0].disabled);

    EXPECT_EQ(devices[1].interfaceName, "spare0");
    EXPECT_EQ(devices[1].description, "Reserve-Karte");  // the alias
    EXPECT_EQ(devices[1].hardwareId, "root\\net");
    // Without a PCI device the interface index makes the id unique: 3 is padded to 0003.
    EXPECT_EQ(devices[1].instanceId, "ROOT\\NET\\0003");
    EXPECT_TRUE(devices[1].disabled);  // down

    EXPECT_EQ(devices[2].serviceName, "pci-0000:00:06.0");
    EXPECT_EQ(devices[2].description, "Intel Corporation 82540EM Gigabit Ethernet Controller (0000:00:06.0)");
    EXPECT_EQ(devices[2].interfaceName, "");
    EXPECT_TRUE(devices[2].disabled);  // no interface
    EXPECT_EQ(devices[3].serviceName, "pci-0000:00:07.0");
    EXPECT_EQ(devices[3].hardwareId, devices[2].hardwareId);
    // Equal cards share a hardware id, but the instance id becomes a registry path, so it has to
    // differ or the two would land on one key.
    EXPECT_NE(devices[3].instanceId, devices[2].instanceId);
    EXPECT_EQ(devices[4].description, "PCI 1d6a:07b1 (0000:00:08.0)");  // not in the database
}

// A backslash separates registry keys and "#" starts the subkey name checked at the end, so both
// are escaped in the service name as %5C and %23. The percent sign becomes %25, which keeps an
// escaped character apart from a name that already contains "%5C". The description is a value and
// not a key name, so it keeps the raw text.
TEST_F(NetworkDevices, NamesCannotAddKeyLevels) {
    ASSERT_TRUE(f.AddInterface("we\\ird#%", 4, 0x1002));
    const auto devices = pf::ListNetworkDevices(f.Sys());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].serviceName, "we%5Cird%23%25");
    EXPECT_EQ(devices[0].description, "we\\ird#%");

    auto tree = pf::NetworkDevicesRegistry(devices);
    pf::RegistryReader reader(tree);
    ASSERT_TRUE(reader.OpenKeyReadOnly(
        "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{ad498944-762f-11d0-8dcb-00c04fc3358c}"));
    ASSERT_EQ(reader.GetKeyNames().size(), 1u);
    // The argument is evaluated while the class key is still open, so GetKeyNames lists that key's
    // children before the reader moves down to the first of them.
    ASSERT_TRUE(reader.OpenKeyReadOnly(
        "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{ad498944-762f-11d0-8dcb-00c04fc3358c}\\" +
        reader.GetKeyNames()[0]));
    EXPECT_EQ(reader.GetKeyNames(), std::vector<std::string>{"#we%5Cird%23%25"});
}

TEST_F(NetworkDevices, RegistryShapeOfBothSystems) {
    pf::NetworkDevice up{"eth0", "Netzwerkkarte \xC3\xBC", "pci\\ven_8086&dev_100e", "PCI\\VEN_8086&DEV_100E\\A", "eth0", false};
    pf::NetworkDevice down{"eth1", "down", "root\\net", "ROOT\\NET\\0004", "eth1", true};
    auto tree = pf::NetworkDevicesRegistry({up, down});
    pf::RegistryReader r(tree);

    const std::string cards = "\\SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion\\NetworkCards";
    ASSERT_TRUE(r.OpenKeyReadOnly(cards));
    // These keys count from 1, while the Class keys further down count from 0000. The second
    // device, eth1, is therefore "2" here and "0001" there.
    EXPECT_EQ(r.GetKeyNames(), (std::vector<std::string>{"1", "2"}));
    ASSERT_TRUE(r.OpenKeyReadOnly(cards + "\\1"));
    EXPECT_EQ(r.ReadString("Description"), "Netzwerkkarte \xFC");  // code page 1252
    EXPECT_EQ(r.ReadString("ServiceName"), "eth0");

    ASSERT_TRUE(r.OpenKeyReadOnly("\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\0001"));
    EXPECT_EQ(r.ReadString("NetCfgInstanceId"), "eth1");
    EXPECT_EQ(r.ReadString("MatchingDeviceId"), "root\\net");

    // The instance id is used as a path, so its own backslashes create the key levels PCI,
    // VEN_8086&DEV_100E and A.
    ASSERT_TRUE(r.OpenKeyReadOnly("\\System\\CurrentControlSet\\Enum\\PCI\\VEN_8086&DEV_100E\\A\\Control"));
    // An enabled device has no DisableCount value at all, rather than one that holds 0.
    EXPECT_FALSE(r.ValueExists("DisableCount"));
    ASSERT_TRUE(r.OpenKeyReadOnly("\\System\\CurrentControlSet\\Enum\\ROOT\\NET\\0004\\Control"));
    EXPECT_EQ(r.ReadInteger("DisableCount"), 1);

    ASSERT_TRUE(r.OpenKeyReadOnly("\\Config"));
    EXPECT_EQ(r.GetKeyNames().size(), 1u);
    ASSERT_TRUE(r.OpenKeyReadOnly("\\Enum\\ROOT\\NET\\0004"));
    EXPECT_EQ(r.ReadString("Class"), "Net");
    EXPECT_EQ(r.ReadString("DeviceDesc"), "down");
    // Changing the root closes the open key, so the same path has to be opened again under the
    // other root.
    r.SetRootKey(RegistryRoot::CurrentConfig);
    ASSERT_TRUE(r.OpenKeyReadOnly("\\Enum\\ROOT\\NET\\0004"));
    unsigned char flags[4] = {};
    EXPECT_EQ(r.ReadBinaryData("CSConfigFlags", flags, 4), 4u);
    EXPECT_EQ(flags[0], 1);
    ASSERT_TRUE(r.OpenKeyReadOnly("\\Enum\\PCI\\VEN_8086&DEV_100E\\A"));
    // The buffer still holds the 1 of the disabled device, so a 0 in the first byte proves that
    // this read overwrote it.
    EXPECT_EQ(r.ReadBinaryData("CSConfigFlags", flags, 4), 4u);
    EXPECT_EQ(flags[0], 0);
}

// A missing sysfs folder gives an empty list, just like a tree without adapters, and is no error
// for the caller.
TEST_F(NetworkDevices, AnEmptyTreeHasNoDevices) {
    EXPECT_TRUE(pf::ListNetworkDevices(f.Sys()).empty());
    EXPECT_TRUE(pf::ListNetworkDevices("/nonexistent").empty());
}

}  // namespace
