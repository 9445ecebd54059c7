#pragma once
#include <string>

#include "platform/gui/picture.h"
#include "platform/gui/property_page.h"

// The resources of zurconn: its string table (code page 1252), the dialog template of the
// connection information page and its four bitmaps.

// String ids.
enum : unsigned {
    IDS_GROUP_CONNECTION_TYPES = 501,
    IDS_MODEM_SETTINGS = 502,
    IDS_GROUP_LOCATIONS = 503,
    IDS_TRIES = 504,
    IDS_DEVICE_NAME = 505,
    IDS_SPEED = 508,
    IDS_TOUCHTONE = 509,
    IDS_CLIENT_PPP_READY = 510,
    IDS_NUMBER_PPP_READY = 511,
    IDS_NUMBER = 512,
    IDS_PPP_SETTING = 513,
    IDS_SCRIPT = 514,
    IDS_NETWORK = 515,
    IDS_VIA = 516,
    IDS_OUTSIDE_LINE = 517,
    IDS_CALL_WAITING = 518,
    IDS_HOST = 519,
    IDS_PORT = 520,
    IDS_PROXY = 521,
    IDS_LOCATION_TRIES = 523,
    IDS_ROOT = 525,
    IDS_PAGE_TITLE = 526,
    IDS_DSL_NO_NETWORK = 527,
    IDS_DSL_NO_CONNECTION = 528,
    IDS_DSL_AVAILABLE = 529,
    IDS_DSL_STATUS = 530,
    IDS_NUMBER_SHOWN = 531,
    IDS_DSL_NOT_POSSIBLE = 532,
    IDS_RECONNECT = 533,
    IDS_SERVICE_CAPTION = 534,
    IDS_SERVICE_INACTIVE = 535,
    IDS_SERVICE_NOT_STARTED = 537,
    IDS_LOCATIONS_DELETED = 539,
    IDS_RESET_CAPTION = 540,
    IDS_RESET_QUESTION = 541,
    IDS_LOCALE = 542,
    IDS_FIREWALLS_FOUND = 543,
    IDS_NO_FIREWALL = 544,
    IDS_FIREWALL_INI_MISSING = 545,
    IDS_FIREWALL_MCAFEE = 546,
    IDS_FIREWALL_NORTON = 547,
    IDS_FIREWALL_ZONEALARM = 548,
    IDS_FIREWALL_PCCILLIN = 549,
    IDS_FIREWALL_BLACKICE = 550,
    IDS_FIREWALL_OTHER = 551,
    IDS_FIREWALL_TITLE = 552,
    IDS_DSL_OFFLINE_ONLY = 7063,
    IDS_DSL_NOTICE = 7064,
};

// Dialog and control ids.
enum : int {
    IDD_CONPAGE = 7000,
    IDC_GROUP_TYPES = 7000,
    IDC_DEVICES = 7004,
    IDC_GROUP_LOCATIONS = 7005,
    IDC_SETUP_LABEL = 7009,
    IDC_TREE = 7012,
    IDC_SETUP_TEXT = 7013,
    IDC_TRIES_LABEL = 7014,
    IDC_TRIES = 7015,
    IDC_DEVICE_LABEL = 7018,
    IDC_DEVICE = 7019,
    IDC_SCRIPT_LABEL = 7020,
    IDC_NETWORK_LABEL = 7021,
    IDC_SCRIPT = 7022,
    IDC_NUMBER = 7023,
    IDC_SPEED_LABEL = 7024,
    IDC_SPEED = 7025,
    IDC_OUTSIDE_LINE = 7027,
    IDC_TOUCHTONE = 7032,
    IDC_CALL_WAITING = 7033,
    IDC_CLIENT_PPP = 7034,
    IDC_NUMBER_PPP = 7035,
    IDC_TOUCHTONE_LABEL = 7036,
    IDC_CALL_WAITING_LABEL = 7037,
    IDC_CLIENT_PPP_LABEL = 7038,
    IDC_NUMBER_PPP_LABEL = 7039,
    IDC_NUMBER_LABEL = 7040,
    IDC_VIA_LABEL = 7041,
    IDC_VIA = 7042,
    IDC_HOST_LABEL = 7043,
    IDC_HOST = 7044,
    IDC_PORT_LABEL = 7045,
    IDC_PORT = 7046,
    IDC_PROXY_LABEL = 7053,
    IDC_OUTSIDE_LINE_LABEL = 7054,
    IDC_PROXY = 7057,
    IDC_PPP_LABEL = 7059,
    IDC_PPP_TEXT = 7060,
    IDC_RECONNECT_LABEL = 7061,
    IDC_RECONNECT = 7062,
    IDC_RESET = 7066,
    IDC_FIREWALLS = 7067,
};

// Bitmap ids.
enum : unsigned {
    IDB_TELEPHONE = 7001,
    IDB_COMPUTER_CHECKED = 7002,
    IDB_COMPUTER = 7007,
    IDB_ARROWS = 7008,
};

// The string of that id; "" for an id the table lacks.
std::string ConString(unsigned id);
// The dialog template 7000.
const pf::gui::DialogTemplate& ConPageTemplate();
// A bitmap (drawn on a clear background; its size as the resource has it).
pf::gui::Picture ConBitmap(unsigned id);
