// A program of the user that uses the user's shared folders and objects as the system's programs
// do, driven line by line on its standard input; it answers each line with one line and ends
// normally (as a program ends) at the end of its input.
//
//   folders           private=<path> named=<path> services=<path> objects=<path>
//   mutex NAME        a named mutex held from now on: "new", "existed" or "failed"
//   presence NAME     a presence name held from now on: "held", "existed" or "failed"
//   probe NAME        "held" when a process of the user holds the presence name, else "free"
//   window CLASS      a window of the class: "ok" or "failed"
//   scope             the services' scope is made: "ok" or "failed"
//   register NAME     a service registered (program /bin/true): "ok" or the error number
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/private_folder.h"
#include "platform/ipc/shared_objects.h"
#include "platform/messages/window_messages.h"
#include "platform/named/named_objects.h"
#include "platform/services/service_manager.h"

int main() {
    std::vector<std::unique_ptr<pf::NamedMutex>> mutexes;
    std::vector<std::unique_ptr<pf::ipc::Presence>> presences;
    std::vector<std::unique_ptr<pf::win::Window>> windows;
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        std::string answer = "?";
        if (command == "folders") {
            std::string privateFolder;
            pf::PrivateFolderPath(&privateFolder);
            int error = 0;
            const auto manager = pf::ServiceManager::Open(&error);
            answer = "private=" + privateFolder + " named=" + pf::UsableNamedObjectsDirectory() +
                     " services=" + (manager ? manager->Folder() : std::string()) +
                     " objects=" + pf::ipc::ObjectFolder();
        } else if (command == "mutex") {
            bool existed = false;
            auto mutex = pf::NamedMutex::CreateOrOpen(argument.c_str(), &existed);
            answer = !mutex ? "failed" : existed ? "existed" : "new";
            if (mutex) mutexes.push_back(std::move(mutex));
        } else if (command == "presence") {
            bool existed = false;
            auto presence = pf::ipc::Presence::Hold(argument, &existed);
            answer = presence ? "held" : existed ? "existed" : "failed";
            if (presence) presences.push_back(std::move(presence));
        } else if (command == "probe") {
            answer = pf::ipc::Presence::Probe(argument) ? "held" : "free";
        } else if (command == "window") {
            auto window = pf::win::Window::Create(argument.c_str(), [](const pf::win::Message&) { return std::intptr_t{1}; });
            answer = window ? "ok" : "failed";
            if (window) windows.push_back(std::move(window));
        } else if (command == "scope") {
            answer = pf::ServiceScope().empty() ? "failed" : "ok";
        } else if (command == "register") {
            int error = 0;
            const auto manager = pf::ServiceManager::Open(&error);
            if (manager) error = manager->Create(argument.c_str(), argument.c_str(), "/bin/true");
            answer = error == 0 ? "ok" : std::to_string(error);
        }
        std::cout << answer << std::endl;
    }
    return 0;
}
