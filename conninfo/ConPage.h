#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "conninfo/Zur/Source/Core/zurResult.h"
#include "platform/gui/property_page.h"
#include "platform/gui/velsa/VekVelsaPage.h"
#include "platform/system/os_version.h"

class CConServiceData;

// The item data of one device-list entry.
struct CConDeviceRecord {
    int kind = 0;  // 1 modem, 2 TCP/IP, 3 DSL, 4 cable
    std::string modemSetup;
    std::string pppSetup;
    std::string third;  // "AlwaysReconnect" in the summary
};

struct CConDialUpDetail {
    std::string Number;
    std::string Network;
    int ClientPPPReady = 0;
    int NumberPPPReady = 0;
    int Speed = 0;
    int Touchtone = 0;
    std::string OutsideLine;
    int CallWaiting = 0;
    int AlwaysReconnect = 0;
};

struct CConTcpIpDetail {
    std::string NetworkScript;
    std::string TunnelTraffic;
    int UseScript = 0;
    std::string Host;
    std::string Port;
    int UseProxy = 0;
    std::string ProxyHost;
    std::string ProxyPort;
    int ProxyResolve = 0;
    std::string Protocol;
};

// One connection of a location, owned by its location record.
struct CConTreeItem {
    int kind = 0;  // 1 dial-up, 2 TCP/IP, 3 DSL, 4 cable
    std::string name;
    int tries = 0;
    std::string device;
    std::unique_ptr<CConDialUpDetail> dialUp;  // kind 1
    std::unique_ptr<CConTcpIpDetail> tcpIp;    // kind 2
};

// One location, owned by the page through its tree item; its connections, the last-read first.
struct CConLocationRecord {
    std::string name;
    int tries = 0;
    int current = 0;
    std::vector<std::unique_ptr<CConTreeItem>> items;
    std::string lastConnections;
};

// The property page "Verbindungsübersicht" of zurconn: the devices, locations and connections
// that the connection service knows, the DSL status, the firewall finder and the location
// reset; it writes the section "CONNECTIVITY SUMMARY" of the host's report file.
class CConPage : public CVekVelsaPage {
public:
    explicit CConPage(std::uint32_t hostValue);
    // For creation by class: no host value (0, so that the page writes on request) and no title.
    CConPage();
    ~CConPage() override;

    // "CConPage", made by class with the default constructor.
    static const CVekRuntimeClass classCConPage;
    const CVekRuntimeClass* GetRuntimeClass() const override;

    int GetPageType() override;
    void CollectProfileData() override;
    bool OnSetActive() override;

    // 2 without DSL device, else the availability answer of the last DSL device.
    ZURResult GetDslStatus();
    void FindFirewalls();
    void ClearConnectivitySummary();

    CConServiceData* ServiceData() const { return m_pServiceData; }

protected:
    void DoDataExchange(pf::gui::DataExchange& dx) override;
    bool OnInitDialog() override;
    void OnDestroy() override;
    bool OnNotify(int id, pf::gui::DialogNotification code, pf::gui::TreeItem item) override;

private:
    void Construct();
    void LoadLabels();
    pf::gui::DialogItemWindow* Control(int id) const { return GetDlgItem(id); }
    void ShowControls(std::initializer_list<int> ids, bool show);
    void SetLabel(int id, unsigned string);
    void SetCheck(int id, int state);

    // The device list.
    void ClearDeviceList();
    void FillDeviceList();
    CConDeviceRecord* BuildDeviceRecord(unsigned device);
    std::string DeviceSummaryValue(const std::string& name, const CConDeviceRecord* record, const char* defaultDevice) const;
    void OnDeviceSelChange();

    // The locations tree and the detail panes.
    void CreateImageList();
    void FillLocationTree();
    void ClearLocationTree();
    void ReadLocation(unsigned location, const char* current, CConLocationRecord* record);
    void InsertConnectionItems(CConLocationRecord* record, pf::gui::TreeItem parent);
    void OnTreeSelChanged(pf::gui::TreeItem item);
    void HideAllDetails();
    void ShowLocationDetails(const CConLocationRecord* record);
    void ShowConnectionDetails(const CConTreeItem* item);
    void ShowBroadbandDetails(const CConTreeItem* item);
    void ShowTcpIpDetails(const CConTreeItem* item);
    void ShowDialUpDetails(const CConTreeItem* item);
    void ShowDialUpPane();

    // The summary and the location reset.
    void WriteSummary(const std::string& key, const std::string& value);
    void WriteLocationCount(unsigned count);
    void WriteLocationSummary(const CConLocationRecord* record, unsigned location);
    void OnResetLocations();

    // Controls, bound by DoDataExchange.
    pf::gui::ListBoxControl* m_lbDevices = nullptr;
    pf::gui::TreeControl* m_tcLocations = nullptr;

    // Text members of the read-only edits.
    std::string m_strTries;        // 7015
    std::string m_strDevice;       // 7019
    std::string m_strScript;       // 7022
    std::string m_strSpeed;        // 7025
    std::string m_strNumber;       // 7023
    std::string m_strProxy;        // 7057
    std::string m_strHost;         // 7044
    std::string m_strPort;         // 7046
    std::string m_strOutsideLine;  // 7027
    std::string m_strPppText;      // 7060
    std::string m_strVia;          // 7042
    std::string m_strSetupText;    // 7013

    std::uint32_t m_dwHostParam = 0;
    pf::gui::ImageList* m_pImageList = nullptr;
    pf::OsPersonality m_osvi;
    char m_szRootText[100] = {};
    std::string m_strTitle;
    bool m_bQuiet = true;
    CConServiceData* m_pServiceData = nullptr;

    friend class CConPageTestAccess;
};
