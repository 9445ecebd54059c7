/*
 * Drives a property page that asks the connection service for its devices and locations and shows
 * them in read-only controls. Construction creates the service object, OnInitDialog prepares the
 * controls, and OnSetActive empties and refills both lists when there is a window. Selection
 * changes arrive through OnNotify; for a device, the handler copies texts from its record into
 * string members and calls UpdateData(false) to bring them to the edits. Device records are heap
 * objects whose addresses sit in the list box's item data, so entries must go through
 * ClearDeviceList while m_lbDevices is still bound.
 */
#include "conninfo/ConPage.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "conninfo/ConChecks.h"
#include "conninfo/ConResources.h"
#include "conninfo/ConServiceData.h"
#include "conninfo/Zur/Daemon/zurCore.h"

using pf::gui::DialogNotification;

namespace {

// Turns an exception from the allocation or the constructor into null, so whoever creates the page
// by class has to test the result.
CVekVelsaPage* CreateConPage() {
    try {
        return new CConPage;
    } catch (...) {
        return nullptr;
    }
}

const CVekClassRegistration kConPageClass(&CConPage::classCConPage);

}  // namespace

const CVekRuntimeClass CConPage::classCConPage = {"CConPage", &CVekVelsaPage::classCVekVelsaPage, &CreateConPage};

const CVekRuntimeClass* CConPage::GetRuntimeClass() const { return &classCConPage; }

CConPage::CConPage(std::uint32_t hostValue) : CVekVelsaPage(ConPageTemplate(), 0), m_dwHostParam(hostValue) {
    m_strTitle = ConString(IDS_PAGE_TITLE);
    m_pspFlags &= ~pf::gui::kPspHasHelp;
    m_pspFlags |= pf::gui::kPspUseTitle;
    // The title lives in a member, not a temporary, so this pointer outlasts the constructor;
    // changing m_strTitle later could invalidate it.
    m_pspTitle = m_strTitle.c_str();
    Construct();
}

CConPage::CConPage() : CVekVelsaPage(ConPageTemplate(), 0) {
    m_pspFlags &= ~pf::gui::kPspHasHelp;
    Construct();
}

// Common tail of both constructors. The root text is cut to 99 characters plus the terminator if
// it is ever longer, and the "%s" keeps a percent sign in it from being read as a format. A failed
// allocation leaves m_pServiceData null, which is why the methods that use it test it first.
void CConPage::Construct() {
    m_bQuiet = true;
    m_osvi = pf::CurrentOsPersonality();
    std::snprintf(m_szRootText, sizeof m_szRootText, "%s", ConString(IDS_ROOT).c_str());
    // May connect to the service, start it and wait for it.
    m_pServiceData = new (std::nothrow) CConServiceData;
}

CConPage::~CConPage() {
    // The window's records go while the page can still free them.
    DestroyWindow();
    // Deleted after the window, so window teardown still finds the service object. It may be null
    // here, which delete accepts.
    delete m_pServiceData;
    m_pServiceData = nullptr;
}

int CConPage::GetPageType() { return 5; }

// Ties each control ID to its member. Handlers set the string members first and then call
// UpdateData(false); a new text field needs a line here or its member never reaches the dialog.
void CConPage::DoDataExchange(pf::gui::DataExchange& dx) {
    dx.Control(IDC_DEVICES, m_lbDevices);
    dx.Control(IDC_TREE, m_tcLocations);
    dx.Text(IDC_TRIES, m_strTries);
    dx.Text(IDC_DEVICE, m_strDevice);
    dx.Text(IDC_SCRIPT, m_strScript);
    dx.Text(IDC_SPEED, m_strSpeed);
    dx.Text(IDC_NUMBER, m_strNumber);
    dx.Text(IDC_PROXY, m_strProxy);
    dx.Text(IDC_HOST, m_strHost);
    dx.Text(IDC_PORT, m_strPort);
    dx.Text(IDC_OUTSIDE_LINE, m_strOutsideLine);
    dx.Text(IDC_PPP_TEXT, m_strPppText);
    dx.Text(IDC_VIA, m_strVia);
    dx.Text(IDC_SETUP_TEXT, m_strSetupText);
}

bool CConPage::OnInitDialog() {
    CVekVelsaPage::OnInitDialog();
    // Every edit shows values only.
    for (int id : {IDC_SETUP_TEXT, IDC_PPP_TEXT, IDC_TRIES, IDC_DEVICE, IDC_NUMBER, IDC_SCRIPT, IDC_SPEED,
                   IDC_OUTSIDE_LINE, IDC_VIA, IDC_HOST, IDC_PORT, IDC_PROXY})
        if (auto* edit = Item<pf::gui::EditControl>(id)) edit->SetReadOnly(true);
    LoadLabels();
    m_bQuiet = false;
    CreateImageList();
    return true;
}

// An ID without a control is skipped, and a string ID that ConString does not know blanks the
// label.
void CConPage::SetLabel(int id, unsigned string) {
    if (pf::gui::DialogItemWindow* control = Control(id)) control->SetText(ConString(string));
}

void CConPage::SetCheck(int id, int state) {
    if (auto* box = Item<pf::gui::ButtonControl>(id)) box->SetCheck(state);
}

void CConPage::ShowControls(std::initializer_list<int> ids, bool show) {
    for (int id : ids)
        if (pf::gui::DialogItemWindow* control = Control(id)) control->Show(show);
}

// Gives the labels their first texts, since the template creates them empty. IDC_SETUP_LABEL is
// only preset here: OnDeviceSelChange rewrites it to suit the selected device.
void CConPage::LoadLabels() {
    static const struct {
        int id;
        unsigned string;
    } kLabels[] = {
        {IDC_GROUP_TYPES, IDS_GROUP_CONNECTION_TYPES},
        {IDC_SETUP_LABEL, IDS_MODEM_SETTINGS},
        {IDC_PPP_LABEL, IDS_PPP_SETTING},
        {IDC_GROUP_LOCATIONS, IDS_GROUP_LOCATIONS},
        {IDC_TRIES_LABEL, IDS_TRIES},
        {IDC_DEVICE_LABEL, IDS_DEVICE_NAME},
        {IDC_NUMBER_LABEL, IDS_NUMBER},
        {IDC_NETWORK_LABEL, IDS_NETWORK},
        {IDC_SCRIPT_LABEL, IDS_SCRIPT},
        {IDC_SPEED_LABEL, IDS_SPEED},
        {IDC_TOUCHTONE_LABEL, IDS_TOUCHTONE},
        {IDC_CLIENT_PPP_LABEL, IDS_CLIENT_PPP_READY},
        {IDC_OUTSIDE_LINE_LABEL, IDS_OUTSIDE_LINE},
        {IDC_CALL_WAITING_LABEL, IDS_CALL_WAITING},
        {IDC_NUMBER_PPP_LABEL, IDS_NUMBER_PPP_READY},
        {IDC_RECONNECT_LABEL, IDS_RECONNECT},
        {IDC_VIA_LABEL, IDS_VIA},
        {IDC_HOST_LABEL, IDS_HOST},
        {IDC_PORT_LABEL, IDS_PORT},
        {IDC_PROXY_LABEL, IDS_PROXY},
    };
    for (const auto& label : kLabels) SetLabel(label.id, label.string);
}

void CConPage::OnDestroy() {
    CVekVelsaPage::OnDestroy();
    // Both lists are emptied before the control pointers are set to null below, because
    // ClearDeviceList returns at once without its list box and the records would leak.
    ClearDeviceList();
    ClearLocationTree();
    // The tree lets go of the image list before it is deleted, so it never holds a dangling
    // pointer.
    if (m_tcLocations) m_tcLocations->SetImageList(nullptr);
    delete m_pImageList;
    m_pImageList = nullptr;
    m_lbDevices = nullptr;
    m_tcLocations = nullptr;
}

// Returns true for the four notifications handled here and false for all others. The tree item
// matters only for a tree selection; the device handler asks the list box itself.
bool CConPage::OnNotify(int id, DialogNotification code, pf::gui::TreeItem item) {
    if (id == IDC_DEVICES && code == DialogNotification::SelectionChanged) {
        OnDeviceSelChange();
        return true;
    }
    if (id == IDC_TREE && code == DialogNotification::SelectionChanged) {
        OnTreeSelChanged(item);
        return true;
    }
    if (id == IDC_RESET && code == DialogNotification::Clicked) {
        OnResetLocations();
        return true;
    }
    if (id == IDC_FIREWALLS && code == DialogNotification::Clicked) {
        FindFirewalls();
        return true;
    }
    return false;
}

// Rebuilds the page's contents at each activation, so changes in the service show up when the user
// comes back. The clearing comes first because the device fill appends to the list, and the old
// summary goes before the fill writes new entries.
bool CConPage::OnSetActive() {
    if (!HasWindow()) return CVekVelsaPage::OnSetActive();
    ClearDeviceList();
    ClearLocationTree();
    ShowControls({IDC_SETUP_TEXT, IDC_SETUP_LABEL, IDC_PPP_TEXT, IDC_PPP_LABEL, IDC_RECONNECT_LABEL, IDC_RECONNECT}, false);
    ClearConnectivitySummary();
    FillDeviceList();
    FillLocationTree();
    // Enabled on every pass and disabled again below if needed; otherwise a button switched off
    // during an earlier activation would stay off.
    if (auto* reset = Control(IDC_RESET)) reset->Enable(true);
    if (auto* firewalls = Control(IDC_FIREWALLS)) firewalls->Enable(true);

    int opened = 0, variant = 0;
    const bool client = IsVekClientRunning(&opened, &variant);
    const bool pym = IsPymRunning(&opened);
    const bool online = IsVekOnline(&opened);
    ZURResult state = 0;
    // A second reference to the service, for its state alone.
    if (ZURCore* core = ZURCore::Instantiate(nullptr, 0, 0, "US", nullptr, 0)) {
        if (ZURLocalityManager* manager = core->GetLocalityManager()) state = manager->QueryState();
        core->Release();
    }
    // Reset is offered only when nothing is running or online and the service reports state 0. If
    // no core or manager could be had, state keeps its initial 0 and only the other three checks
    // decide.
    if (client || pym || online || state != 0) {
        if (auto* reset = Control(IDC_RESET)) reset->Enable(false);
    }
    return CVekVelsaPage::OnSetActive();
}

// --- the device list -----------------------------------------------------------------------

void CConPage::ClearDeviceList() {
    if (!m_lbDevices) return;
    for (int i = m_lbDevices->Count() - 1; i >= 0; --i) {
        delete reinterpret_cast<CConDeviceRecord*>(m_lbDevices->ItemData(i));
        m_lbDevices->DeleteString(i);
    }
}

// Folds the service's device kinds into the fewer record kinds, for example 2, 3 and 4 all into 3.
// Returns null without a service, for kind 0 or when memory runs out. The caller owns the result
// and hands it to the list box as item data.
CConDeviceRecord* CConPage::BuildDeviceRecord(unsigned device) {
    if (!m_pServiceData) return nullptr;
    const unsigned k = m_pServiceData->GetDeviceKind(device);
    if (k == 0) return nullptr;
    auto* record = new (std::nothrow) CConDeviceRecord;
    if (!record) return nullptr;
    switch (k) {
        case 1:
        case 8: record->kind = 1; break;
        case 6:
        case 7: record->kind = 2; break;
        case 2:
        case 3:
        case 4: record->kind = 3; break;
        case 5: record->kind = 4; break;
        default: record->kind = 0; break;
    }
    if (record->kind == 1) {
        char text[CON_TEXT_SIZE] = {};
        m_pServiceData->GetDeviceSetupString(device, text);
        if (text[0]) record->modemSetup = text;
        // The service keeps no PPP setting or third text for a device: both stay empty.
        m_pServiceData->GetConnectionText(device + 1, 0, 26, text);
        if (text[0]) record->pppSetup = text;
        m_pServiceData->GetConnectionText(device + 1, 0, 14, text);
        if (text[0]) record->third = text;
    }
    return record;
}

// Builds one summary value. A default modem "A" with setup "X" and nothing else gives "A, Default
// Device, ModemSetupString: X, PPPSetupString: , AlwaysReconnect: ". A null record or another kind
// stops after the name and the default mark.
std::string CConPage::DeviceSummaryValue(const std::string& name, const CConDeviceRecord* record, const char* defaultDevice) const {
    std::string text = name;
    if (name == defaultDevice) text += std::string(", ") + "Default Device";
    if (record && record->kind == 1) {
        const std::string modem = "ModemSetupString", ppp = "PPPSetupString", reconnect = "AlwaysReconnect";
        text = text + ", " + modem + ": " + record->modemSetup + ", " + ppp + ": " + record->pppSetup + ", " + reconnect +
               ": " + record->third;
    }
    return text;
}

void CConPage::FillDeviceList() {
    if (!m_pServiceData || !m_lbDevices) return;
    const unsigned n = m_pServiceData->GetDeviceCount();
    char defaultDevice[CON_TEXT_SIZE] = {};
    m_pServiceData->GetCurrentLocationText(defaultDevice);
    for (unsigned i = 0; i < n; ++i) {
        char name[CON_TEXT_SIZE] = {};
        m_pServiceData->GetDeviceName(i, name);
        // A device without a name gets no entry, but the numbering follows the service's index: if
        // the second of three is nameless, the summary has numbers 1 and 3.
        if (!name[0]) continue;
        const int index = m_lbDevices->InsertString(m_lbDevices->Count(), name);
        CConDeviceRecord* record = BuildDeviceRecord(i);
        // A null record is stored as well; OnDeviceSelChange then hides the setup fields for that
        // entry.
        m_lbDevices->SetItemData(index, reinterpret_cast<std::uintptr_t>(record));
        char key[64];
        std::snprintf(key, sizeof key, "%s%u=%s%u", "Device", i + 1, "Device", i + 1);
        WriteSummary(key, DeviceSummaryValue(name, record, defaultDevice));
    }
    if (n > 0) {
        m_lbDevices->SetCurSel(0);
        // Called directly so that the setup fields match the preselected first entry.
        OnDeviceSelChange();
        ShowControls({IDC_DEVICES, IDC_GROUP_TYPES}, true);
    } else {
        ShowControls({IDC_DEVICES, IDC_GROUP_TYPES}, false);
    }
}

// Kinds 2, 3 and 4 are those that BuildDeviceRecord files as DSL. The loop does not stop at the
// first one, so each later answer replaces the earlier.
ZURResult CConPage::GetDslStatus() {
    ZURResult status = 2;
    if (!m_pServiceData) return status;
    const unsigned n = m_pServiceData->GetDeviceCount();
    for (unsigned d = 0; d < n; ++d) {
        const unsigned kind = m_pServiceData->GetDeviceKind(d);
        if (kind == 2 || kind == 3 || kind == 4) status = m_pServiceData->CheckDeviceAvailable(d);
    }
    return status;
}

// Fits the two setup rows to the selected device. The upper row is shared: it carries the modem
// setup, a lone PPP setting or the DSL status, so its label changes along with its text.
void CConPage::OnDeviceSelChange() {
    if (!m_lbDevices) return;
    const int selected = m_lbDevices->CurSel();
    const auto* record = selected >= 0 ? reinterpret_cast<const CConDeviceRecord*>(m_lbDevices->ItemData(selected)) : nullptr;
    if (!record) {
        ShowControls({IDC_SETUP_TEXT, IDC_SETUP_LABEL, IDC_PPP_LABEL, IDC_PPP_TEXT}, false);
        UpdateData(false);
        return;
    }
    switch (record->kind) {
        case 1:
            m_strSetupText = record->modemSetup;
            m_strPppText = record->pppSetup;
            if (!record->modemSetup.empty()) {
                SetLabel(IDC_SETUP_LABEL, IDS_MODEM_SETTINGS);
                ShowControls({IDC_SETUP_TEXT, IDC_SETUP_LABEL}, true);
                ShowControls({IDC_PPP_LABEL, IDC_PPP_TEXT}, !record->pppSetup.empty());
            } else if (!record->pppSetup.empty()) {
                // With a PPP setting alone, the text moves to the upper row under the PPP label
                // and the lower row is hidden, leaving no gap.
                SetLabel(IDC_SETUP_LABEL, IDS_PPP_SETTING);
                m_strSetupText = record->pppSetup;
                ShowControls({IDC_SETUP_TEXT, IDC_SETUP_LABEL}, true);
                ShowControls({IDC_PPP_LABEL, IDC_PPP_TEXT}, false);
            } else {
                ShowControls({IDC_SETUP_TEXT, IDC_SETUP_LABEL, IDC_PPP_LABEL, IDC_PPP_TEXT}, false);
            }
            break;
        case 3: {
            std::string status;
            int opened = 0, variant = 0;
            // The DSL check is skipped when the client or Pym is running and the connection is
            // online as well. The status then stays empty and a message tells the user why.
            // FillDeviceList can lead here too, if the first device is DSL.
            if ((IsVekClientRunning(&opened, &variant) || IsPymRunning(&opened)) && IsVekOnline(&opened)) {
                pf::gui::ShowPageMessage({this, ConString(IDS_DSL_OFFLINE_ONLY), ConString(IDS_DSL_NOTICE),
                                          pf::gui::MessageButtons::Ok, pf::gui::MessageIcon::None});
            } else {
                const ZURResult s = GetDslStatus();
                status = ConString(s == ZURResult_DeviceNoNetwork      ? IDS_DSL_NO_NETWORK
                                   : s == ZURResult_DeviceNoConnection ? IDS_DSL_NO_CONNECTION
                                   : s == 0                            ? IDS_DSL_AVAILABLE
                                                                       : IDS_DSL_NOT_POSSIBLE);
            }
            m_strSetupText = status;
            SetLabel(IDC_SETUP_LABEL, IDS_DSL_STATUS);
            ShowControls({IDC_SETUP_TEXT, IDC_SETUP_LABEL}, true);
            ShowControls({IDC_PPP_TEXT, IDC_PPP_LABEL}, false);
            break;
        }
        default: ShowControls({IDC_SETUP_TEXT, IDC_SETUP_LABEL, IDC_PPP_TEXT, IDC_PPP_LABEL}, false); break;
    }
    UpdateData(false);
}
