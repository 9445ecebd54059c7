#pragma once

#include "platform/gui/picture.h"

// The wizard's pictures, all drawn by the program itself: the image list of the adapter list
// (img_Lists, fourteen pictures of 16 x 16 pixels), and the banners, glyphs and severity pictures
// of the main window and its pages.
class TMivImages {
public:
    // Indexes of img_Lists that the Local page uses.
    static constexpr int kAdapterActive = 5;       // active adapter, not tested yet (yellow)
    static constexpr int kAdapterPingFailed = 6;   // the ping failed
    static constexpr int kAdapterDeactivated = 9;  // deactivated adapter (red)
    static constexpr int kAdapterNotExamined = 12; // another adapter already succeeded
    static constexpr int kAdapterDsl = 13;         // the access concentrator answered through it
    static constexpr int kListCount = 14;

    TMivImages();

    pf::gui::ImageList img_Lists;

    // Pictures of the forms.
    static pf::gui::Picture SheetStart();     // the Init page's picture, 172 x 241
    static pf::gui::Picture BannerLogo();     // the small picture at the top right of its banner
    static pf::gui::Picture InfoPicture();    // the ping result page's picture, 64 x 61
    static pf::gui::Picture FinalPicture();   // the final page's picture, 64 x 61
    // The final page's severity pictures, 16 x 16: 0 failed, 1 not determinable, 2 not run,
    // 3 successful.
    static pf::gui::ImageList SeverityList();

    // Glyphs of the main window's buttons, 16 x 16; the arrows in an enabled and a disabled form.
    static pf::gui::Picture GlyphExit();
    static pf::gui::Picture GlyphProtocol();
    static pf::gui::Picture GlyphPrev(bool enabled);
    static pf::gui::Picture GlyphNext(bool enabled);
    static pf::gui::Picture GlyphRepeat();
};

// The program's image module while the main window lives.
extern TMivImages* MivImages;
