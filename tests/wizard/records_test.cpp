// The adapter record and its owning list, and the boot check's plain records.
#include <gtest/gtest.h>

#include "wizard/miv_cla_bas_adapter.h"
#include "wizard/miv_cla_bas_adapterlist.h"
#include "wizard/miv_cla_bas_capifile.h"
#include "wizard/miv_cla_bas_modem.h"
#include "wizard/miv_cla_bas_processor.h"

namespace {

// Checks that fresh records start out empty and that the adapter list destroys what it was given.
// CountedAdapter serves the second test: its records share one counter with the test body, up on
// construction and down on destruction, so the count shows at each step whether the list kept or
// destroyed a record.
TEST(Records, NewRecordsAreEmpty) {
    const TMivAdapter adapter;
    EXPECT_EQ(adapter.StatusCode, 4);
    EXPECT_FALSE(adapter.Tested);
    EXPECT_FALSE(adapter.MediaConnected);
    EXPECT_FALSE(adapter.MediaKnown);
    EXPECT_TRUE(adapter.Name.empty() && adapter.Description.empty());
    EXPECT_TRUE(adapter.Notes.empty() && adapter.ExtraNotes.empty());

    const TMivProcessor cpu;
    EXPECT_EQ(cpu.SpeedMHz, 0);
    EXPECT_TRUE(cpu.Identifier.empty() && cpu.VendorIdentifier.empty());
    const TMivModem modem;
    EXPECT_TRUE(modem.FriendlyName.empty() && modem.Port.empty() && modem.InitString.empty() &&
                modem.MaxPortSpeed.empty());
    const TMivCapiFile capi;
    EXPECT_TRUE(capi.FileName.empty() && capi.Path.empty() && capi.Company.empty() && capi.FileVersion.empty() &&
                capi.Created.empty());
}

// Counts the records that are still alive.
struct CountedAdapter : TMivAdapter {
    explicit CountedAdapter(int* alive) : m_alive(alive) { ++*m_alive; }
    // The list takes these records as TMivAdapter, so this runs on deletion only because the base
    // destructor is virtual; override makes the compiler hold that.
    ~CountedAdapter() override { --*m_alive; }
    int* m_alive;
};

TEST(Records, AdapterListOwnsItsRecords) {
    int alive = 0;
    {
        TMivAdapterList list;
        list.AddAdapter(nullptr);
        EXPECT_EQ(list.Count(), 0u);
        for (int i = 0; i < 3; ++i) list.AddAdapter(std::make_unique<CountedAdapter>(&alive));
        list.AddAdapter(nullptr);
        EXPECT_EQ(list.Count(), 3u);
        EXPECT_EQ(alive, 3);
        TMivAdapter* second = list.Items(1);
        // Deleting index 0 moves the others down: the record from index 1 now answers at index 0
        // with the same address, and index 2 lies past the end and gives null.
        list.Delete(0);
        EXPECT_EQ(alive, 2);
        EXPECT_EQ(list.Items(0), second);
        EXPECT_EQ(list.Items(2), nullptr);
        // Past the end, Delete changes nothing.
        list.Delete(7);
        EXPECT_EQ(list.Count(), 2u);
        list.AddAdapter(std::make_unique<CountedAdapter>(&alive));
        EXPECT_EQ(alive, 3);
    }
    EXPECT_EQ(alive, 0);  // destroying the list destroyed its three records

    TMivAdapterList list;
    list.AddAdapter(std::make_unique<CountedAdapter>(&alive));
    list.Clear();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
