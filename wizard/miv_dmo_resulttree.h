#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wizard/miv_cla_bas_types.h"
#include "wizard/miv_cla_dat_custom.h"

// The ten result objects of the wizard, in the order of every report, found by name; it builds
// the HTML report and the text protocol from them. Main thread only.
class TMivResultTree {
public:
    // networkReachable: the boot check's finding that the PC already reaches a network, which
    // the adapter section's verdicts read; none counts as false.
    explicit TMivResultTree(std::function<bool()> networkReachable = {});
    ~TMivResultTree();
    TMivResultTree(const TMivResultTree&) = delete;
    TMivResultTree& operator=(const TMivResultTree&) = delete;

    // Every object back to "not run", in list order.
    void ResetAll();
    // The first object whose name equals name exactly, or none.
    TMivDataCustom* FindData(const std::string& name) const;
    // The same, as its own class; none when the name is unknown or of another class.
    template <typename T>
    T* Find(const std::string& name) const {
        return dynamic_cast<T*>(FindData(name));
    }
    // The named object's status, 0 when there is none.
    std::int32_t GetDataStatus(const std::string& name) const;

    // Empty lines and fill them with the report, one line per entry (code page 1252, without
    // line ends). Nothing happens without a list.
    void BuildHtmlReport(TMivStrings* lines);
    void BuildTextReport(TMivStrings* lines);

    const std::vector<std::unique_ptr<TMivDataCustom>>& Items() const { return m_items; }

private:
    std::vector<std::unique_ptr<TMivDataCustom>> m_items;
};

// The program's result tree while the main window lives.
extern TMivResultTree* MivResultTree;
