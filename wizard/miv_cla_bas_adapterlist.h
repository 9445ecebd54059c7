#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "wizard/miv_cla_bas_adapter.h"

// An owning list of adapter records: clearing it, deleting an entry or destroying it frees the
// records in it. Pointers to its records stay valid until then.
class TMivAdapterList {
public:
    TMivAdapterList() = default;
    ~TMivAdapterList();
    TMivAdapterList(const TMivAdapterList&) = delete;
    TMivAdapterList& operator=(const TMivAdapterList&) = delete;

    // Appends the record, which the list owns from then on; none leaves the list unchanged.
    void AddAdapter(std::unique_ptr<TMivAdapter> adapter);

    std::size_t Count() const { return m_items.size(); }
    // The record at index, or none past the end.
    TMivAdapter* Items(std::size_t index) const;
    void Delete(std::size_t index);
    void Clear();

private:
    std::vector<std::unique_ptr<TMivAdapter>> m_items;
};
