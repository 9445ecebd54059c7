/*
 * Keeps the records behind owning pointers, so growth of the vector does not move them; a null
 * record or an index past the end is ignored.
 */
#include "wizard/miv_cla_bas_adapterlist.h"

TMivAdapterList::~TMivAdapterList() { Clear(); }

void TMivAdapterList::AddAdapter(std::unique_ptr<TMivAdapter> adapter) {
    if (adapter) m_items.push_back(std::move(adapter));
}

TMivAdapter* TMivAdapterList::Items(std::size_t index) const {
    return index < m_items.size() ? m_items[index].get() : nullptr;
}

void TMivAdapterList::Delete(std::size_t index) {
    // Later records move down by one index.
    if (index < m_items.size()) m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index));
}

void TMivAdapterList::Clear() { m_items.clear(); }
