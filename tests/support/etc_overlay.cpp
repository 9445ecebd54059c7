/*
 * Prepares the folders and the whole option text in the constructor, so that Mount() only hands
 * finished strings to the kernel.
 */
#include "tests/support/etc_overlay.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace mivtest {

EtcOverlay::EtcOverlay(const std::string& base) : m_folder(base + "/etc") {
    const std::string work = base + "/work";
    for (const std::string& folder : {m_folder, work}) {
        // The umask can cut the mode given to mkdir, hence the chmod; a folder that already exists
        // counts as an error.
        if (::mkdir(folder.c_str(), 0755) != 0 || ::chmod(folder.c_str(), 0755) != 0) {
            m_error = "making " + folder + ": " + std::strerror(errno);
            return;
        }
    }
    m_options = "lowerdir=/etc,upperdir=" + m_folder + ",workdir=" + work;
}

bool EtcOverlay::Mount() const noexcept {
    return Ok() && ::mount("overlay", "/etc", "overlay", 0, m_options.c_str()) == 0;
}

}  // namespace mivtest
