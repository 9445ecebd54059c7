/*
 * Pins down what the core, its box registrar and the conduit promise each other about factories. A
 * table of factory slots outside the core maps box types to functions; a core that is created
 * registers its types from there, and a conduit asks the core's registrar to make boxes by type.
 * Slots and core are shared by the whole process, so the tests change them through scope objects
 * that undo the change. The order of these objects matters: the slot first, then the core use,
 * then the conduit, so that destruction runs the other way round.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaTestBoxes.h"
#include "tests/support/log_capture.h"

namespace {

using mivtest::LogCapture;
using oxatest::Journal;
using oxatest::TestBox;

// A box class for the factory declaration test (a fixture box of the diagnostic type).
class TestBoxOfDiagData : public oxatest::TestBox {
public:
    // Name and type are fixed here, which leaves the conduit as the one argument. The factory
    // declaration test expects a box made through the slot to report no conduit.
    explicit TestBoxOfDiagData(OXAConduit* conduit) : TestBox("diag", nullptr, OXABoxType_DiagData, conduit) {}
};

// A stub box of any type, counting how many the factories made.
std::atomic<int> g_made{0};
// The type is a template argument because a factory is a plain function pointer called without
// arguments. Each value gives a function with its own address, so a test can also tell which
// factory an entry holds.
template <std::uint32_t Type>
OXABox* MakeStub() {
    ++g_made;
    return new TestBox("stub", nullptr, Type);
}
// Stands for a factory whose allocation failed: the slot is filled, yet no box comes out of it.
OXABox* MakeNone() { return nullptr; }

// Fills every factory slot for one scope and puts the previous ones back afterwards.
class AllSlotsFilled {
public:
    // Setting a slot returns its previous factory, so one call installs the stub and saves the old
    // value. The same stub serves each slot, because the test using this class looks at the
    // registered types and makes no box.
    AllSlotsFilled() {
        for (int i = 0; i < OxaBoxTypeCount; ++i) {
            const std::uint32_t type = OxaRegisteredBoxTypes()[i];
            m_saved.push_back(OxaSetBoxFactory(type, &MakeStub<0x04FF0500u>));
        }
    }
    // m_saved[i] belongs to the i-th registered type, so this relies on OxaRegisteredBoxTypes()
    // giving the same order as in the constructor.
    ~AllSlotsFilled() {
        for (int i = 0; i < OxaBoxTypeCount; ++i) OxaSetBoxFactory(OxaRegisteredBoxTypes()[i], m_saved[i]);
    }

private:
    std::vector<OXABoxFactory> m_saved;
};

// Replaces one slot for a scope. The tests declare it before their core use, so the slot is in
// place when the core is created and is put back after the use has been released.
class SlotSwap {
public:
    SlotSwap(std::uint32_t type, OXABoxFactory factory) : m_type(type), m_saved(OxaSetBoxFactory(type, factory)) {}
    ~SlotSwap() { OxaSetBoxFactory(m_type, m_saved); }

private:
    std::uint32_t m_type;
    // Null when the slot was empty before; the destructor then empties it again.
    OXABoxFactory m_saved;
};

// Holds one use of the core for a test.
class CoreUse {
public:
    // Create adds a use and returns the existing core when there is one, so two of these at a time
    // share one core.
    CoreUse() : core(OXACore::Create()) {}
    ~CoreUse() { OXACore::Release(core); }
    OXACore* core;
};

TEST(Core, RegistersThe28TypesInOrder) {
    AllSlotsFilled slots;
    CoreUse use;
    ASSERT_NE(use.core, nullptr);
    const std::uint32_t expected[] = {
        OXABoxType_FLAP,           OXABoxType_Modem,          OXABoxType_Serial,
        OXABoxType_TfepFinder,     OXABoxType_Socks,          OXABoxType_Redirector,
        OXABoxType_TfepInfo,       OXABoxType_ReconnectHandler, OXABoxType_IP,
        OXABoxType_DUN,            OXABoxType_TAPI,           OXABoxType_PPP,
        OXABoxType_DorvWanAdapter, OXABoxType_IPFilter,       OXABoxType_IPNAT,
        OXABoxType_DiagData,       OXABoxType_BlockingOpen,   OXABoxType_DorvPppoe,
        OXABoxType_ModemDetection, OXABoxType_DNSFinder,      OXABoxType_DataScope,
        OXABoxType_L2TP,           OXABoxType_DARE,           OXABoxType_L1XC,
        OXABoxType_ISDN,           OXABoxType_DataFlowTracker, OXABoxType_DareSecurity,
        OXABoxType_Sniffer,
    };
    // Ties the table to the constant, so a changed type count stops the build here before any loop
    // can run past the table.
    static_assert(sizeof expected / sizeof expected[0] == OxaBoxTypeCount);
    // The array has more room than the 28 types need, so a surplus type shows up in the count.
    std::uint32_t types[40] = {};
    ASSERT_EQ(use.core->GetRegistrar()->GetTypes(types, 40), 28u);
    for (int i = 0; i < 28; ++i) EXPECT_EQ(types[i], expected[i]) << i;
    for (int i = 0; i < 28; ++i) EXPECT_EQ(OxaRegisteredBoxTypes()[i], expected[i]) << i;

    // 31 register calls: serial, TFEP info and reconnect handler once more after the handler.
    const std::uint32_t* calls = OxaBoxRegisterCalls();
    // Calls 0 to 6 match the type list, and call 7 is its eighth type. The three repeats at 8 to
    // 10 push the rest back by 3, so the sniffer, at index 27 of the list, is call 30. A repeat
    // replaces an entry and adds none, which keeps the list at 28.
    EXPECT_EQ(calls[7], OXABoxType_ReconnectHandler);
    EXPECT_EQ(calls[8], OXABoxType_Serial);
    EXPECT_EQ(calls[9], OXABoxType_TfepInfo);
    EXPECT_EQ(calls[10], OXABoxType_ReconnectHandler);
    EXPECT_EQ(calls[30], OXABoxType_Sniffer);
}

TEST(Core, TypesWithoutAFactoryAreRefused) {
    // Emptied explicitly, so the result does not depend on whether a redirector class in the test
    // program has filled its slot.
    SlotSwap redirector(OXABoxType_Redirector, nullptr);
    SlotSwap ppp(OXABoxType_PPP, &MakeStub<OXABoxType_PPP>);
    CoreUse use;
    OXABoxRegistrar* registrar = use.core->GetRegistrar();
    // A marker that is compared and never dereferenced; a refused Create must leave the caller's
    // pointer as it was.
    OXABox* box = reinterpret_cast<OXABox*>(0x1);
    EXPECT_EQ(registrar->Create(OXABoxType_Redirector, &box), OXAResult_ItemNotFound);
    EXPECT_EQ(box, reinterpret_cast<OXABox*>(0x1));  // untouched
    EXPECT_EQ(registrar->Create(0x04100500u, &box), OXAResult_ItemNotFound);  // no such class at all

    OXAConduit conduit(use.core);
    EXPECT_EQ(conduit.AddBox(OXABoxType_Redirector), OXAResult_ItemNotFound);
    EXPECT_EQ(conduit.AddBox(0x04100500u), OXAResult_ItemNotFound);
    ASSERT_EQ(conduit.AddBox(OXABoxType_PPP), OXAResult_NoError);
    ASSERT_NE(conduit.TopBox(), nullptr);
    EXPECT_EQ(conduit.TopBox()->GetType(), OXABoxType_PPP);
    // MakeStub passes no conduit, so it is AddBox that has to link the box to the conduit and
    // through it to the core.
    EXPECT_EQ(conduit.TopBox()->GetConduit(), &conduit);
    EXPECT_EQ(conduit.TopBox()->GetCore(), use.core);
}

TEST(Core, RegistrarEntries) {
    // A registrar works on its own; this test needs neither a core nor the slots.
    OXABoxRegistrar registrar;
    EXPECT_EQ(registrar.GetType(), OXAObjectClass_List | 1u);
    // The stubs make types 1, 2 and 3 instead of the type they are registered under, so the made
    // box tells which factory ran: PPP must give a 3 after the second registration.
    EXPECT_EQ(registrar.Register(OXABoxType_PPP, &MakeStub<1>), OXAResult_NoError);
    EXPECT_EQ(registrar.Register(OXABoxType_IP, &MakeStub<2>), OXAResult_NoError);
    EXPECT_EQ(registrar.Register(OXABoxType_PPP, &MakeStub<3>), OXAResult_NoError);  // replaces
    EXPECT_EQ(registrar.GetCount(), 2u);
    OXABoxRegistrarEntry* entry = nullptr;
    ASSERT_EQ(registrar.Find(OXABoxType_PPP, &entry), OXAResult_NoError);
    EXPECT_EQ(entry->factory, &MakeStub<3>);
    OXABox* box = nullptr;
    ASSERT_EQ(registrar.Create(OXABoxType_PPP, &box), OXAResult_NoError);
    EXPECT_EQ(box->GetType(), 3u);
    // A box from Create belongs to the caller until it is handed on.
    delete box;
    std::uint32_t types[4];
    ASSERT_EQ(registrar.GetTypes(types, 4), 2u);
    EXPECT_EQ(types[0], OXABoxType_PPP);  // kept its place
    EXPECT_EQ(types[1], OXABoxType_IP);

    EXPECT_EQ(registrar.Unregister(OXABoxType_PPP), OXAResult_NoError);
    EXPECT_EQ(registrar.Unregister(OXABoxType_PPP), OXAResult_ItemNotFound);
    EXPECT_EQ(registrar.Find(OXABoxType_PPP, &entry), OXAResult_ItemNotFound);
    // A failed Find sets the result to null, while a refused Create leaves its result untouched.
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(registrar.GetCount(), 1u);
}

TEST(Core, AFactoryWithoutMemoryMakesTheConduitRefuse) {
    SlotSwap slot(OXABoxType_IP, &MakeNone);
    CoreUse use;
    OXABox* box = reinterpret_cast<OXABox*>(0x1);
    // The registrar reports success once it has found an entry, even if the factory returned null.
    // Callers must check the box as well, as AddBox does when it turns the null into
    // InvalidObject.
    EXPECT_EQ(use.core->GetRegistrar()->Create(OXABoxType_IP, &box), OXAResult_NoError);
    EXPECT_EQ(box, nullptr);
    OXAConduit conduit(use.core);
    EXPECT_EQ(conduit.AddBox(OXABoxType_IP), OXAResult_InvalidObject);
}

TEST(Core, UseCountAndLifetime) {
    SlotSwap ppp(OXABoxType_PPP, &MakeStub<OXABoxType_PPP>);
    // The exact counts below hold only if no earlier test in the process has left a use behind.
    ASSERT_EQ(OXACore::GetUseCount(), 0u);
    OXACore* first = OXACore::Create();
    ASSERT_NE(first, nullptr);
    // The core already exists, so the arguments make no new one; the call just adds a use.
    EXPECT_EQ(OXACore::Create(1, 2, 3), first);
    EXPECT_EQ(OXACore::GetUseCount(), 2u);
    EXPECT_EQ(OXACore::Release(first), 1u);
    EXPECT_EQ(OXACore::GetCore(), first);
    EXPECT_EQ(OXACore::Release(first), 0u);
    EXPECT_EQ(OXACore::GetCore(), nullptr);

    // A later core registers the boxes again.
    OXACore* second = OXACore::Create();
    ASSERT_NE(second, nullptr);
    OXABoxRegistrarEntry* entry = nullptr;
    EXPECT_EQ(second->GetRegistrar()->Find(OXABoxType_PPP, &entry), OXAResult_NoError);
    // The count goes 1, 2, 1 here: AddRef answers with the count before its step, DecRef and
    // Release with the count after theirs.
    EXPECT_EQ(OXACore::AddRef(), 1u);
    EXPECT_EQ(OXACore::DecRef(), 1u);
    EXPECT_EQ(OXACore::Release(second), 0u);

    // A release too many logs and leaves the count at 0.
    LogCapture capture;
    EXPECT_EQ(OXACore::Release(nullptr), 0u);
    EXPECT_EQ(OXACore::GetUseCount(), 0u);
    EXPECT_NE(capture.Stdout().find("OXACore::Release("), std::string::npos);
}

TEST(Core, ApplicationName) {
    const char* before = OXACore::GetApplicationName();
    // Set before the core is created, since the core is expected to carry the name from then on.
    OXACore::SetApplicationName("VUD Avev");
    CoreUse use;
    EXPECT_STREQ(use.core->GetName(), "VUD Avev");
    OXACore::SetApplicationName(before);
}

TEST(Core, UsesFromManyThreads) {
    // This use keeps the count above 0 while the threads run. Without it a thread's release could
    // end the core, and the next Create could rightly return a different one.
    CoreUse base;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                OXACore* core = OXACore::Create();
                if (core != base.core) ++wrong;
                OXACore::Release(core);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The 8 times 500 pairs of Create and Release must cancel out, leaving the use held by base.
    EXPECT_EQ(OXACore::GetUseCount(), 1u);
    EXPECT_EQ(OXACore::GetCore(), base.core);
}

TEST(Core, AFactorySlotIsFilledByTheBoxsOwnDeclaration) {
    // The declaration fills the slot once, when it is reached; the slot is put back afterwards.
    static const OXABoxFactory declared = [] {
        const OXABoxFactory before = OxaGetBoxFactory(OXABoxType_DiagData);
        {
            OXA_BOX_FACTORY(OXABoxType_DiagData, TestBoxOfDiagData);
        }
        const OXABoxFactory filled = OxaGetBoxFactory(OXABoxType_DiagData);
        OxaSetBoxFactory(OXABoxType_DiagData, before);
        // The slot holds its earlier factory again by now, so the declared one is handed out by
        // value. Keeping it in a static lets the test run repeatedly in one process, although the
        // declaration fills the slot just once.
        return filled;
    }();
    ASSERT_NE(declared, nullptr);
    OXABox* box = declared();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->GetType(), OXABoxType_DiagData);
    EXPECT_EQ(box->GetConduit(), nullptr);
    delete box;
    EXPECT_EQ(OxaSetBoxFactory(0x04100500u, &MakeNone), nullptr);  // no slot
    EXPECT_EQ(OxaGetBoxFactory(0x04100500u), nullptr);
}

TEST(Core, SnifferTapsEveryDeviceBox) {
    SlotSwap sniffer(OXABoxType_Sniffer, &MakeStub<OXABoxType_Sniffer>);
    CoreUse use;
    OXAConduit conduit(use.core);
    // Switched on before the first AddBox, as the sniffers are put in while boxes are added.
    conduit.SetSnifferEnabled(1);
    EXPECT_EQ(conduit.IsSnifferEnabled(), 1);
    ASSERT_EQ(conduit.AddBox(new TestBox("device", nullptr, oxatest::kTypeA)), OXAResult_NoError);
    ASSERT_EQ(conduit.AddBox(new TestBox("tap", nullptr, OXABoxType_DiagData)), OXAResult_NoError);
    // Bottom up: a sniffer, the device box, a sniffer over it, then the tap without one.
    std::vector<std::uint32_t> types;
    // The walk runs from the top down, so each type is inserted at the front to give the bottom-up
    // order.
    for (OXABox* box = conduit.TopBox(); box; box = conduit.NextBox(box)) types.insert(types.begin(), box->GetType());
    EXPECT_EQ(types, (std::vector<std::uint32_t>{OXABoxType_Sniffer, oxatest::kTypeA, OXABoxType_Sniffer,
                                                 OXABoxType_DiagData}));
}

}  // namespace
