// The lower group "Standorte:" of the connection information page: the tree of locations and
// their connections, and the detail panes of the selected item.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "conninfo/ConPage.h"
#include "conninfo/ConResources.h"
#include "conninfo/ConServiceData.h"

using pf::gui::TreeItem;

namespace {

// Given to AddMasked as the mask colour for all four bitmaps.
constexpr pf::gui::Color kMaskColour{0, 100, 100};

std::string Decimal(int value) { return std::to_string(value); }

}  // namespace

// Can be called again, as the former list is deleted first. The tree picks images by index, with 0
// and 1 for locations and 2 and 3 for connections, so the order in which the bitmaps are added
// must match FillLocationTree and InsertConnectionItems.
void CConPage::CreateImageList() {
    delete m_pImageList;
    m_pImageList = new (std::nothrow) pf::gui::ImageList(21, 15);
    if (!m_pImageList) return;
    for (unsigned bitmap : {IDB_COMPUTER_CHECKED, IDB_COMPUTER, IDB_ARROWS, IDB_TELEPHONE})
        m_pImageList->AddMasked(ConBitmap(bitmap), kMaskColour);
    if (m_tcLocations) m_tcLocations->SetImageList(m_pImageList);
}

// Copies one location and its connections from the service's data into the record. Connections are
// built one at a time in a unique_ptr, so any that is given up with continue is freed and the rest
// are still read.
void CConPage::ReadLocation(unsigned location, const char* current, CConLocationRecord* record) {
    if (!m_pServiceData || !record) return;
    char name[CON_TEXT_SIZE] = {};
    char note[CON_TEXT_SIZE] = {};
    m_pServiceData->GetLocationName(location, name);
    m_pServiceData->GetLocationNote(location, note);
    // A location without a name leaves the record as it was constructed; FillLocationTree puts it
    // into the tree all the same.
    if (!name[0]) return;
    record->name = name;
    // The name is not empty here, so the empty text that stands for "no current location" matches
    // nothing.
    record->current = current && std::strcmp(name, current) == 0 ? 1 : 0;
    record->tries = static_cast<int>(m_pServiceData->GetLocationValue(location));
    record->lastConnections = note;
    const unsigned connections = m_pServiceData->GetConnectionCount(location);
    for (unsigned j = 0; j < connections; ++j) {
        char connectionName[CON_TEXT_SIZE] = {};
        char device[CON_TEXT_SIZE] = {};
        m_pServiceData->GetConnectionText(location, j, 1, connectionName);
        m_pServiceData->GetConnectionText(location, j, 2, device);
        const unsigned tries = m_pServiceData->GetConnectionValue(location, j, 3);
        const unsigned kind = m_pServiceData->GetConnectionValue(location, j, 4);
        auto item = std::unique_ptr<CConTreeItem>(new (std::nothrow) CConTreeItem);
        if (!item) continue;
        // Maps the service's kinds to the page's own: 1 and 8 become 1 (dial-up), 2 to 4 become 3
        // (DSL), 5 becomes 4 (cable), 6 and 7 become 2 (TCP/IP). The item's kind later chooses the
        // detail pane and the image. Connections of other kinds are left out.
        switch (kind) {
            case 1:
            case 8: {
                item->kind = 1;
                item->name = connectionName;
                auto detail = std::unique_ptr<CConDialUpDetail>(new (std::nothrow) CConDialUpDetail);
                // This continue belongs to the loop over the connections, not to the switch, so no
                // dial-up item without its detail gets into the record.
                if (!detail) continue;
                char area[CON_TEXT_SIZE] = {}, number[CON_TEXT_SIZE] = {};
                m_pServiceData->GetConnectionText(location, j, 5, area);
                m_pServiceData->GetConnectionText(location, j, 6, number);
                // Area code and number are joined without a separator: "030" and "1234" give
                // "0301234".
                detail->Number = std::string(area) + number;
                // The speed of the last modem or ISDN device.
                int speedDevice = -1;
                const unsigned devices = m_pServiceData->GetDeviceCount();
                for (unsigned d = 0; d < devices; ++d) {
                    const unsigned k = m_pServiceData->GetDeviceKind(d);
                    // Each match overwrites the one before, so with device kinds 1, 6, 8 the index
                    // ends at 2. Without a match it stays -1 and the speed becomes 0.
                    if (k == 1 || k == 8) speedDevice = static_cast<int>(d);
                }
                detail->Speed = speedDevice >= 0
                                    ? static_cast<int>(m_pServiceData->GetDeviceSpeed(static_cast<unsigned>(speedDevice), 0))
                                    : 0;
                detail->Touchtone = m_pServiceData->GetConnectionValue(location, j, 11) != 0 ? 1 : 0;
                // Field 12 is read twice: its value tells whether there is an outside line, its
                // text what to dial. The text "No" also counts as none and leaves OutsideLine
                // empty.
                if (m_pServiceData->GetConnectionValue(location, j, 12) != 0) {
                    char outside[CON_TEXT_SIZE] = {};
                    m_pServiceData->GetConnectionText(location, j, 12, outside);
                    if (std::strcmp(outside, "No") != 0) detail->OutsideLine = outside;
                }
                detail->CallWaiting = m_pServiceData->GetConnectionValue(location, j, 13) != 0 ? 1 : 0;
                detail->AlwaysReconnect = m_pServiceData->GetConnectionValue(location, j, 14) != 0 ? 1 : 0;
                // The service keeps no PPP readiness of a connection: unknown, and its rows are hidden.
                detail->ClientPPPReady = 2;
                detail->NumberPPPReady = 2;
                item->dialUp = std::move(detail);
                break;
            }
            case 2:
            case 3:
            case 4:
                item->kind = 3;
                item->name = "DSL connection";
                break;
            case 5:
                item->kind = 4;
                item->name = "Cable connection";
                break;
            case 6:
            case 7: {
                item->kind = 2;
                item->name = "TCP/IP connection";
                auto detail = std::unique_ptr<CConTcpIpDetail>(new (std::nothrow) CConTcpIpDetail);
                if (!detail) continue;
                // These three are fixed values, not read from the service.
                detail->UseScript = 1;
                detail->UseProxy = 0;
                detail->ProxyResolve = 0;
                item->tcpIp = std::move(detail);
                break;
            }
            default: continue;
        }
        item->tries = static_cast<int>(tries);
        item->device = device;
        // Inserting at the front reverses the order: connections A, B, C are stored as C, B, A.
        // InsertConnectionItems puts each one first under its parent, which reverses them again,
        // so the tree shows A, B, C.
        record->items.insert(record->items.begin(), std::move(item));
    }
}

// Builds the tree below one root item and writes the summary on the way. Each location's item
// carries a pointer to its record, and these pointers are the only hold on the records, so the
// tree must be emptied through ClearLocationTree, which deletes them.
void CConPage::FillLocationTree() {
    if (!m_tcLocations) return;
    const TreeItem root = m_tcLocations->InsertItem(m_szRootText, 0, 0, pf::gui::TreeRoot(), pf::gui::TreeLast());
    // Without service data the count is 0, and the function ends in the branch that hides the
    // group and shows a message.
    const unsigned count = m_pServiceData ? m_pServiceData->GetLocationCount() : 0;
    char current[CON_TEXT_SIZE] = {};
    if (m_pServiceData) m_pServiceData->FindCurrentLocation(count, current);
    WriteLocationCount(count);
    for (unsigned i = 0; i < count; ++i) {
        auto* record = new (std::nothrow) CConLocationRecord;
        // When memory runs out the location is missing from the tree, though the count written
        // above still includes it.
        if (!record) continue;
        ReadLocation(i, current, record);
        const int image = record->current ? 1 : 0;
        const TreeItem item = m_tcLocations->InsertItem(record->name, image, image, root, pf::gui::TreeLast());
        m_tcLocations->SetItemData(item, reinterpret_cast<std::uintptr_t>(record));
        // Must follow ReadLocation, because it walks the items that were read into the record.
        InsertConnectionItems(record, item);
        WriteLocationSummary(record, i);
    }
    m_tcLocations->Expand(root);
    if (const TreeItem first = m_tcLocations->ChildItem(root)) {
        m_tcLocations->SelectItem(first);
        // The details are shown by a direct call, so they do not depend on SelectItem raising a
        // selection change.
        ShowLocationDetails(reinterpret_cast<const CConLocationRecord*>(m_tcLocations->ItemData(first)));
        ShowControls({IDC_GROUP_LOCATIONS, IDC_TREE}, true);
    } else {
        HideAllDetails();
        ShowControls({IDC_GROUP_LOCATIONS, IDC_TREE}, false);
        // Without any location the message depends on the service: "not started" when it is
        // available, "inactive" when it is not or when there is no service data.
        const bool available = m_pServiceData && m_pServiceData->IsServiceAvailable();
        pf::gui::ShowPageMessage({this, ConString(available ? IDS_SERVICE_NOT_STARTED : IDS_SERVICE_INACTIVE),
                                  ConString(IDS_SERVICE_CAPTION), pf::gui::MessageButtons::Ok, pf::gui::MessageIcon::None});
    }
}

// The nodes only borrow their pointers; the items stay owned by the record, which must outlive the
// nodes' data.
void CConPage::InsertConnectionItems(CConLocationRecord* record, TreeItem parent) {
    if (!record || !m_tcLocations) return;
    for (const auto& item : record->items) {
        // Dial-up connections get image 2, all other kinds image 3.
        const int image = item->kind == 1 ? 2 : 3;
        const TreeItem node = m_tcLocations->InsertItem(item->name, image, image, parent, pf::gui::TreeFirst());
        m_tcLocations->SetItemData(node, reinterpret_cast<std::uintptr_t>(item.get()));
    }
}

// Frees the records in a first pass and removes the tree's items only afterwards, because the item
// data is the way to the records.
void CConPage::ClearLocationTree() {
    if (!m_tcLocations) return;
    if (const TreeItem root = m_tcLocations->RootItem()) {
        for (TreeItem child = m_tcLocations->ChildItem(root); child; child = m_tcLocations->NextSiblingItem(child)) {
            delete reinterpret_cast<CConLocationRecord*>(m_tcLocations->ItemData(child));
            // Zero marks the data as gone. If removing the items changes the selection,
            // OnTreeSelChanged finds zero and does not touch a deleted record.
            m_tcLocations->SetItemData(child, 0);
            // The connection items belonged to the record.
            for (TreeItem c = m_tcLocations->ChildItem(child); c; c = m_tcLocations->NextSiblingItem(c))
                m_tcLocations->SetItemData(c, 0);
        }
    }
    m_tcLocations->DeleteAllItems();
}

// The item data is an untyped number that holds either a location record or a connection item, so
// the item's place in the tree has to decide the cast. A wrong choice would read one type's memory
// as the other.
void CConPage::OnTreeSelChanged(TreeItem item) {
    if (!m_tcLocations || !item) return;
    const std::uintptr_t data = m_tcLocations->ItemData(item);
    // An item with children is the root or a location that has connections; connections themselves
    // have no children.
    if (m_tcLocations->ItemHasChildren(item)) {
        if (m_tcLocations->ItemText(item) == m_szRootText)
            HideAllDetails();
        else if (data)
            ShowLocationDetails(reinterpret_cast<const CConLocationRecord*>(data));
        return;
    }
    // A leaf below the root is a location without connections, any other leaf a connection.
    // The root is known here as the item it is, not by its text: a location may carry the
    // root's text, and the data of its connections are connection items all the same.
    const TreeItem parent = m_tcLocations->ParentItem(item);
    if (parent && parent == m_tcLocations->RootItem()) {
        if (data) ShowLocationDetails(reinterpret_cast<const CConLocationRecord*>(data));
    } else if (data) {
        ShowConnectionDetails(reinterpret_cast<const CConTreeItem*>(data));
    }
}

// The common starting point of the detail panes: each of them hides everything first and then
// shows its own rows, so nothing of the last selection stays visible. A row added to a pane must
// be added here as well.
void CConPage::HideAllDetails() {
    // The common, dial-up, script and proxy panes, and the host and port rows.
    ShowControls({IDC_TRIES_LABEL, IDC_TRIES, IDC_DEVICE_LABEL, IDC_DEVICE, IDC_NETWORK_LABEL, IDC_NUMBER_LABEL, IDC_NUMBER},
                 false);
    ShowControls({IDC_SPEED_LABEL, IDC_SPEED, IDC_TOUCHTONE_LABEL, IDC_TOUCHTONE, IDC_OUTSIDE_LINE_LABEL, IDC_OUTSIDE_LINE,
                  IDC_CALL_WAITING_LABEL, IDC_CALL_WAITING, IDC_CLIENT_PPP_LABEL, IDC_CLIENT_PPP, IDC_NUMBER_PPP_LABEL,
                  IDC_NUMBER_PPP, IDC_RECONNECT_LABEL, IDC_RECONNECT, IDC_SCRIPT_LABEL, IDC_SCRIPT},
                 false);
    ShowControls({IDC_PROXY_LABEL, IDC_PROXY, IDC_VIA, IDC_VIA_LABEL}, false);
    ShowControls({IDC_HOST_LABEL, IDC_HOST, IDC_PORT_LABEL, IDC_PORT}, false);
}

void CConPage::ShowLocationDetails(const CConLocationRecord* record) {
    if (!record) return;
    HideAllDetails();
    // Locations and connections share this row but not its wording, so ShowConnectionDetails sets
    // the label again for its own items.
    SetLabel(IDC_TRIES_LABEL, IDS_LOCATION_TRIES);
    m_strTries = Decimal(record->tries);
    ShowControls({IDC_TRIES_LABEL, IDC_TRIES}, true);
    // Comes last, as it carries the member strings set before it into the controls.
    UpdateData(false);
}

void CConPage::ShowConnectionDetails(const CConTreeItem* item) {
    if (!item) return;
    SetLabel(IDC_TRIES_LABEL, IDS_TRIES);
    switch (item->kind) {
        case 1:
            // ShowDialUpDetails dereferences the detail without a check of its own, so this test
            // must stay in front of it.
            if (item->dialUp) ShowDialUpDetails(item);
            break;
        case 2:
            if (item->tcpIp) ShowTcpIpDetails(item);
            break;
        case 3:
        case 4: ShowBroadbandDetails(item); break;
        default: break;
    }
}

// Serves DSL and cable directly and TCP/IP through ShowTcpIpDetails: all three show just the tries
// and the device.
void CConPage::ShowBroadbandDetails(const CConTreeItem* item) {
    HideAllDetails();
    m_strTries = Decimal(item->tries);
    m_strDevice = item->device;
    ShowControls({IDC_TRIES_LABEL, IDC_TRIES, IDC_DEVICE_LABEL, IDC_DEVICE}, true);
    UpdateData(false);
}

// The values in the item's tcpIp detail are not displayed.
void CConPage::ShowTcpIpDetails(const CConTreeItem* item) { ShowBroadbandDetails(item); }

// Shows every dial-up row, whatever the connection holds. The caller must have put the number into
// m_strScript before, and may hide single rows only afterwards.
void CConPage::ShowDialUpPane() {
    ShowControls({IDC_SPEED_LABEL, IDC_SPEED, IDC_TOUCHTONE_LABEL, IDC_TOUCHTONE, IDC_OUTSIDE_LINE_LABEL, IDC_OUTSIDE_LINE,
                  IDC_CALL_WAITING_LABEL, IDC_CALL_WAITING, IDC_CLIENT_PPP_LABEL, IDC_CLIENT_PPP, IDC_NUMBER_PPP_LABEL,
                  IDC_NUMBER_PPP, IDC_RECONNECT_LABEL, IDC_RECONNECT, IDC_SCRIPT_LABEL, IDC_SCRIPT},
                 true);
    SetLabel(IDC_OUTSIDE_LINE_LABEL, IDS_OUTSIDE_LINE);
    SetLabel(IDC_CALL_WAITING_LABEL, IDS_CALL_WAITING);
    SetLabel(IDC_NUMBER_PPP_LABEL, IDS_NUMBER_PPP_READY);
    SetLabel(IDC_NUMBER_LABEL, IDS_NUMBER_SHOWN);
    ShowControls({IDC_NUMBER_LABEL, IDC_NUMBER}, true);
    ShowControls({IDC_NETWORK_LABEL}, false);
    // The number stands in the script row's text, which shows in the number's edit.
    m_strNumber = m_strScript;
    // The script row was shown with the others above and is hidden again, since its text now
    // appears as the number.
    ShowControls({IDC_SCRIPT_LABEL, IDC_SCRIPT}, false);
}

void CConPage::ShowDialUpDetails(const CConTreeItem* item) {
    const CConDialUpDetail& detail = *item->dialUp;
    HideAllDetails();
    m_strTries = Decimal(item->tries);
    m_strDevice = item->device;
    ShowControls({IDC_TRIES_LABEL, IDC_TRIES, IDC_DEVICE_LABEL, IDC_DEVICE}, true);
    // Has to come before ShowDialUpPane, which copies this text into m_strNumber; set later, the
    // pane would show the number of the item selected before.
    m_strScript = detail.Number;
    ShowDialUpPane();
    m_strSpeed = Decimal(detail.Speed);
    SetCheck(IDC_TOUCHTONE, detail.Touchtone);
    m_strOutsideLine = detail.OutsideLine;
    SetCheck(IDC_CALL_WAITING, detail.CallWaiting);
    // The value 2 means unknown, so the row is hidden instead of showing a tick box that claims
    // yes or no. This works only after ShowDialUpPane, which makes the row visible.
    if (detail.ClientPPPReady == 2)
        ShowControls({IDC_CLIENT_PPP_LABEL, IDC_CLIENT_PPP}, false);
    else
        SetCheck(IDC_CLIENT_PPP, detail.ClientPPPReady);
    if (detail.NumberPPPReady == 2)
        ShowControls({IDC_NUMBER_PPP_LABEL, IDC_NUMBER_PPP}, false);
    else
        SetCheck(IDC_NUMBER_PPP, detail.NumberPPPReady);
    SetCheck(IDC_RECONNECT, detail.AlwaysReconnect);
    UpdateData(false);
}
