#pragma once
#include <functional>

#include "wizard/miv_cla_bas_adapterlist.h"
#include "wizard/miv_cla_dat_custom.h"

// The network adapters that the adapter detection found ("Erkennung Netzwerkadapter"), with the
// DSL verdict the Local page gives each one after the ping; the section turns each verdict into
// German explanation lines.
class TMivDataAdapter : public TMivDataCustom {
public:
    // Adapter status codes.
    static constexpr std::int32_t kNoCableOrOther = 0;   // no cable, or another error
    static constexpr std::int32_t kNoDsl = 1;            // set by nothing; the section has a text
    static constexpr std::int32_t kDslAdapter = 2;       // the access concentrator answered here
    static constexpr std::int32_t kNotExamined = 3;      // another adapter already succeeded
    static constexpr std::int32_t kNotChecked = 4;       // the detection's value
    static constexpr std::int32_t kTimedOutOrRouter = 5; // time-out, or the PC reaches a network
    static constexpr std::int32_t kAborted = 6;          // aborted by an internal error

    // networkReachable: whether the PC already reaches a network through another connection (the
    // boot check's finding, which the verdicts read); none counts as false.
    explicit TMivDataAdapter(std::function<bool()> networkReachable = {});
    void ResetData() override;

    // Owned; recreated empty by ResetData, so pointers to their records end there.
    std::unique_ptr<TMivAdapterList> ActiveAdapters;
    std::unique_ptr<TMivAdapterList> DeactivatedAdapters;

    // The verdict lines of an adapter (code page 1252), in order.
    static TMivStrings VerdictLines(std::int32_t statusCode, bool mediaConnected, bool router);

protected:
    void WriteSection(TMivStrings& lines) override;

private:
    std::function<bool()> m_networkReachable;
};
