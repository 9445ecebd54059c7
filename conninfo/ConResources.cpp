/*
 * Supplies the page's texts, dialog layout and small pictures, all built in code and looked up by
 * numeric ID. The strings and the layout are function-local statics, made on the first call and
 * shared from then on, while a picture is drawn anew at each request. The layout leaves its labels
 * empty, and the page fills them from the string table after the dialog exists. Unknown IDs are
 * not reported: they yield an empty string or a default picture.
 */
#include "conninfo/ConResources.h"

#include <map>

#include "platform/text/cp1252.h"

using namespace pf::cp1252_literals;
using pf::gui::DialogItem;
using pf::gui::DialogItemKind;

// Returns a copy, so a caller that needs the c_str() pointer beyond one expression must keep the
// string, as CConPage does with its title.
std::string ConString(unsigned id) {
    // Texts with umlauts carry the _cp suffix, while plain ASCII ones do without, their bytes
    // being the same in code page 1252; a new entry with an umlaut needs the suffix too. If an ID
    // is listed twice, the map keeps the first text and silently drops the second.
    // IDS_FIREWALLS_FOUND is a printf format that takes an int and then a string, so a changed
    // wording must keep %d before %s.
    static const std::map<unsigned, const char*> table = {
        {IDS_GROUP_CONNECTION_TYPES, "Verbindungsarten"},
        {IDS_MODEM_SETTINGS, "Modem-Einstellungen:"},
        {IDS_GROUP_LOCATIONS, "Standorte:"},
        {IDS_TRIES, "Versuche:"},
        {IDS_DEVICE_NAME, "Geräte-\nname:"_cp},
        {IDS_SPEED, "Geschw.:"},
        {IDS_TOUCHTONE, "Tonwahl:"},
        {IDS_CLIENT_PPP_READY, "Client-PPP bereit:"},
        {IDS_NUMBER_PPP_READY, "Nummer-PPP bereit:"},
        {IDS_NUMBER, "Nummer:"},
        {IDS_PPP_SETTING, "PPP-Einstellung:"},
        {IDS_SCRIPT, "Skript:"},
        {IDS_NETWORK, "Netzwerk:"},
        {IDS_VIA, "Über:"_cp},
        {IDS_OUTSIDE_LINE, "Amt:"},
        {IDS_CALL_WAITING, "Anklopfen:"},
        {IDS_HOST, "Host:"},
        {IDS_PORT, "Port:"},
        {IDS_PROXY, "Proxy:"},
        {IDS_LOCATION_TRIES, "Standort-Versuche:"},
        {IDS_ROOT, "Standorte und Verbindungen"},
        {IDS_PAGE_TITLE, "Verbindungsübersicht"_cp},
        {IDS_DSL_NO_NETWORK, "Es konnte keine Verbindung zum Netzwerk hergestellt werden."},
        {IDS_DSL_NO_CONNECTION, "Es kann keine Verbindung hergestellt werden."},
        {IDS_DSL_AVAILABLE, "Verbindung kann hergestellt werden"},
        {IDS_DSL_STATUS, "DSL-Status:"},
        {IDS_NUMBER_SHOWN, "   Nummer:"},
        {IDS_DSL_NOT_POSSIBLE, "Verbindung nicht möglich"_cp},
        {IDS_RECONNECT, "Erneut verbinden"},
        {IDS_SERVICE_CAPTION, "VEK-Verbindungsdienst"},
        {IDS_SERVICE_INACTIVE, "Der VEK-Verbindungsdienst ist nicht aktiv. Es wird keine Information bereitgestellt."},
        {IDS_SERVICE_NOT_STARTED, "Der VEK Optimized Dial-In wurde nicht gestartet. Bitte beenden und VEK starten."},
        {IDS_LOCATIONS_DELETED, "Ihre Standortinformationen wurden gelöscht."_cp},
        {IDS_RESET_CAPTION, "Standort zurücksetzen"_cp},
        {IDS_RESET_QUESTION,
         "Um Ihre Standortinformationen bis zum nächsten Anmelden bei VEK zurückzusetzen, klicken Sie auf \"OK\"."_cp},
        {IDS_LOCALE, "DE"},
        {IDS_FIREWALLS_FOUND,
         "VEK hat %d Firewall(s) auf diesem Computer gefunden.\n\nDie Firewall(s) finden Sie hier aufgelistet: \n %s"},
        {IDS_NO_FIREWALL, "VEK kann keine Firewall finden.\n"},
        {IDS_FIREWALL_INI_MISSING, "FireWall INI-Datei fehlt"},
        {IDS_FIREWALL_MCAFEE, "McAfee\n"},
        {IDS_FIREWALL_NORTON, "Norton\n"},
        {IDS_FIREWALL_ZONEALARM, "ZoneAlarm\n"},
        {IDS_FIREWALL_PCCILLIN, "PCCillin\n"},
        {IDS_FIREWALL_BLACKICE, "BlackIce\n"},
        {IDS_FIREWALL_OTHER, "Andere Firewall\n"},
        {IDS_FIREWALL_TITLE, "VEK System-Informationen"},
        {IDS_DSL_OFFLINE_ONLY,
         "Sie können den DSL-Status nur offline prüfen.\nBitte melden Sie sich ab, bevor Sie auf VEK Breitband mit DSL klicken."_cp},
        {IDS_DSL_NOTICE, "HINWEIS!"},
    };
    // An ID missing from the table shows up as a blank text on the page rather than as an error,
    // so a new ID needs its entry above.
    const auto it = table.find(id);
    return it == table.end() ? std::string() : std::string(it->second);
}

// Both CConPage constructors pass this template to the base class. The reference stays valid until
// the program's statics are destroyed, and every page shares the one object.
const pf::gui::DialogTemplate& ConPageTemplate() {
    // A named text: clang 14 crashes on a compile-time text inside the items' braced list.
    static const char* const kResetText = "Standort zurücksetzen"_cp;
    // Item numbers are left, top, width and height: the upper group box starts at 3 and is 72
    // high, so the lower one starts at 75. Some items share a place. The number and network labels
    // have the same rectangle, and the via and proxy edits lie over the speed and outside-line
    // edits, so showing one means hiding the other. The two push buttons take their captions from
    // here, not from LoadLabels; the reset caption also stands in the string table as
    // IDS_RESET_CAPTION, and a new wording has to go into both.
    static const pf::gui::DialogTemplate dialog = [] {
        pf::gui::DialogTemplate d;
        d.cx = 345;
        d.cy = 221;
        d.fontName = "MS Sans Serif";
        d.pointSize = 8;
        using K = DialogItemKind;
        // Labels get their texts from the string table at initialisation.
        d.items = {
            {IDC_GROUP_TYPES, K::GroupBox, 6, 3, 336, 72, ""},
            {IDC_DEVICES, K::ListBox, 41, 12, 274, 33, ""},
            {IDC_SETUP_LABEL, K::Static, 41, 44, 80, 8, ""},
            {IDC_SETUP_TEXT, K::Edit, 128, 43, 188, 12, ""},
            {IDC_PPP_LABEL, K::Static, 33, 60, 65, 8, ""},
            {IDC_PPP_TEXT, K::Edit, 128, 59, 188, 12, ""},
            {IDC_GROUP_LOCATIONS, K::GroupBox, 6, 75, 336, 147, ""},
            {IDC_TREE, K::Tree, 20, 86, 141, 72, ""},
            {IDC_TRIES_LABEL, K::Static, 180, 87, 64, 11, ""},
            {IDC_TRIES, K::Edit, 215, 86, 113, 12, ""},
            {IDC_DEVICE_LABEL, K::Static, 166, 101, 47, 20, ""},
            {IDC_DEVICE, K::Edit, 215, 104, 113, 12, ""},
            {IDC_NUMBER_LABEL, K::Static, 173, 127, 40, 8, ""},
            {IDC_NETWORK_LABEL, K::Static, 173, 127, 40, 8, ""},
            {IDC_NUMBER, K::Edit, 215, 124, 115, 12, ""},
            {IDC_SCRIPT_LABEL, K::Static, 173, 143, 40, 8, ""},
            {IDC_SCRIPT, K::Edit, 215, 141, 115, 12, ""},
            {IDC_SPEED_LABEL, K::Static, 23, 170, 35, 8, ""},
            {IDC_SPEED, K::Edit, 86, 168, 46, 12, ""},
            {IDC_TOUCHTONE_LABEL, K::Static, 161, 170, 43, 8, ""},
            {IDC_TOUCHTONE, K::CheckBox, 209, 170, 11, 8, ""},
            {IDC_CLIENT_PPP_LABEL, K::Static, 248, 170, 67, 8, ""},
            {IDC_CLIENT_PPP, K::CheckBox, 319, 170, 11, 8, ""},
            {IDC_OUTSIDE_LINE_LABEL, K::Static, 20, 187, 48, 9, ""},
            {IDC_OUTSIDE_LINE, K::Edit, 86, 187, 46, 12, ""},
            {IDC_CALL_WAITING_LABEL, K::Static, 161, 188, 46, 8, ""},
            {IDC_CALL_WAITING, K::CheckBox, 209, 187, 11, 8, ""},
            {IDC_NUMBER_PPP_LABEL, K::Static, 240, 187, 77, 8, ""},
            {IDC_NUMBER_PPP, K::CheckBox, 319, 187, 11, 8, ""},
            {IDC_RECONNECT_LABEL, K::Static, 154, 203, 50, 17, ""},
            {IDC_RECONNECT, K::CheckBox, 209, 203, 10, 8, ""},
            // The via, host, port and proxy rows: hidden at every refresh, never shown.
            {IDC_VIA_LABEL, K::Static, 20, 170, 35, 8, ""},
            {IDC_VIA, K::Edit, 86, 168, 60, 12, ""},
            {IDC_HOST_LABEL, K::Static, 161, 170, 30, 8, ""},
            {IDC_HOST, K::Edit, 195, 168, 80, 12, ""},
            {IDC_PORT_LABEL, K::Static, 280, 170, 20, 8, ""},
            {IDC_PORT, K::Edit, 300, 168, 35, 12, ""},
            {IDC_PROXY_LABEL, K::Static, 20, 187, 48, 9, ""},
            {IDC_PROXY, K::Edit, 86, 187, 120, 12, ""},
            {IDC_RESET, K::PushButton, 7, 206, 75, 14, std::string(kResetText)},
            {IDC_FIREWALLS, K::PushButton, 235, 206, 63, 14, "Firewalls finden"},
        };
        return d;
    }();
    return dialog;
}

namespace {

using pf::gui::Canvas;
using pf::gui::Color;

// Shared by both computer pictures, which therefore differ only in the tick. The shapes are
// centred on x = 10.5, the middle of the 21-wide picture: the casing runs from 3.5 to 17.5, the
// stand from 8 to 13 and the foot from 5 to 16. Later shapes paint over earlier ones, so the
// screen has to follow the casing.
void DrawComputer(Canvas& c) {
    // Monitor with a blue screen on a small stand.
    c.Pen(Color{64, 64, 64}, 1.0);
    c.Brush(Color{200, 200, 200});
    c.Rect(3.5, 1.5, 14, 10);
    // Only the casing gets an outline. The pen stays off when the function returns, so a caller
    // that goes on drawing lines must set its own.
    c.NoPen();
    c.Brush(Color{30, 80, 200});
    c.Rect(5, 3, 11, 7);
    c.Brush(Color{120, 120, 120});
    // The stand begins at 11.5, where the casing ends (1.5 + 10), and the foot at 13, where the
    // stand ends; moving one part means moving the others.
    c.Rect(8, 11.5, 5, 1.5);
    c.Rect(5, 13, 11, 1.5);
}

}  // namespace

// Computer pictures measure 21 by 15, the arrows and the telephone 24 by 17. Drawing coordinates
// are absolute, so a new size needs new shapes as well.
pf::gui::Picture ConBitmap(unsigned id) {
    switch (id) {
        case IDB_COMPUTER_CHECKED: {
            pf::gui::Picture picture(21, 15);
            picture.Paint([](Canvas& c) {
                DrawComputer(c);
                // DrawComputer leaves a grey brush set and the pen off, so both are set again
                // before the tick is drawn over the finished computer.
                c.NoBrush();
                c.Pen(Color{220, 0, 0}, 2.2);
                c.Polyline({{11, 8}, {14, 12}, {20, 2}});
            });
            return picture;
        }
        case IDB_COMPUTER: {
            pf::gui::Picture picture(21, 15);
            picture.Paint([](Canvas& c) { DrawComputer(c); });
            return picture;
        }
        case IDB_ARROWS: {
            pf::gui::Picture picture(24, 17);
            picture.Paint([](Canvas& c) {
                c.NoPen();
                c.Brush(Color{20, 60, 220});
                // The blue arrow points left, with its tip at (1, 4). The red one below is the
                // same shape turned by half a circle: each point (x, y) becomes (21 - x, 14.5 -
                // y), which takes the tip to (20, 10.5). A change to one arrow needs the same sum
                // for the other to keep the pair matched.
                c.Polygon({{1, 4}, {7, 0}, {7, 2.5}, {19, 2.5}, {19, 5.5}, {7, 5.5}, {7, 8}});
                c.Brush(Color{220, 20, 20});
                c.Polygon({{20, 10.5}, {14, 6.5}, {14, 9}, {2, 9}, {2, 12}, {14, 12}, {14, 14.5}});
            });
            return picture;
        }
        case IDB_TELEPHONE: {
            pf::gui::Picture picture(24, 17);
            picture.Paint([](Canvas& c) {
                c.Pen(Color{120, 90, 0}, 1.0);
                c.Brush(Color{250, 210, 30});
                // Handset on top, body below with a dial.
                c.RoundRect(2.5, 1.5, 16, 3.5, 1.5);
                // The body's top edge lies at y = 5, where the handset above ends (1.5 + 3.5), and
                // it widens from 11 at the top to 17 at the bottom. The dark yellow pen is still
                // on, so the body and the dial are outlined like the handset.
                c.Polygon({{5, 5}, {16, 5}, {19, 13.5}, {2, 13.5}});
                c.Brush(Color{255, 245, 200});
                // The dial is given by its bounding box: 7.5 plus half of 6 puts its centre at x =
                // 10.5, in line with the body and the handset.
                c.Ellipse(7.5, 6.5, 6, 6);
            });
            return picture;
        }
        default: return pf::gui::Picture();
    }
}
