#pragma once
#include <string>

// Files of a test in place of the machine's files of the same name under /etc (passwd, shadow,
// group, ...), for a process in a mount namespace of its own: an overlay on /etc whose upper
// layer is a folder of the test. A file bound over /etc/passwd would not hold: the system's
// account tools replace that file by a new one (a rename), and the kernel then drops the mounts
// on the old file in every other namespace, so a test's accounts would vanish the moment a test
// beside it adds or removes a user.
namespace mivtest {

class EtcOverlay {
public:
    // Makes <base>/etc, the folder for the files, and <base>/work, the overlay's own; base must
    // exist. Both are 0755: the folder stands for /etc, which every user reads.
    explicit EtcOverlay(const std::string& base);

    bool Ok() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }
    const std::string& Folder() const { return m_folder; }

    // Mounts the overlay on /etc in the caller's mount namespace, which must be its own and
    // private. Only async-signal-safe calls: usable in the child of a fork.
    bool Mount() const noexcept;

private:
    std::string m_folder;
    std::string m_options;
    std::string m_error;
};

}  // namespace mivtest
