/*
 * Runs the IMPAIRED_LINK command for every step of a link's life. Up makes a temporary folder that
 * stands for the link, and each later command names that folder again. An object whose Up never
 * got a folder has nothing to take down, so its destructor runs no command.
 */
#include "impaired_link.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

ImpairedLink::~ImpairedLink() {
  if (folder_.empty()) return;
  Run("down");
  std::filesystem::remove_all(folder_);
}

bool ImpairedLink::Up(bool roomForStalls) {
  char folder[] = "/tmp/orlune-link-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  folder_ = folder;
  {
    std::ofstream owner(folder_ + "/owner");
    owner << getpid() << "\n";
  }
  const std::string command =
      std::string(IMPAIRED_LINK) + " up " + folder_ + (roomForStalls ? " --stalls" : "");
  FILE* names = popen(command.c_str(), "r");
  if (names == nullptr) return false;
  char sender[64] = {}, receiver[64] = {};
  const bool named = fscanf(names, "%63s %63s", sender, receiver) == 2;
  // pclose stands first so that the command is waited for even when its two names could not be
  // read.
  const bool made = pclose(names) == 0 && named;
  sender_ = sender;
  receiver_ = receiver;
  return made;
}

bool ImpairedLink::Delay(int ms, int jitterMs) {
  return Run("delay " + std::to_string(ms) + "+" + std::to_string(jitterMs));
}

bool ImpairedLink::Loss(double percent) { return Run("loss " + std::to_string(percent)); }

bool ImpairedLink::Stalls(bool on) { return Run(std::string("stalls ") + (on ? "on" : "off")); }

// The folder goes between the verb and its values: "delay 20+5" runs as "delay <folder> 20+5", and
// "down", having no space, ends at the folder.
bool ImpairedLink::Run(const std::string& arguments) const {
  const std::string command = std::string(IMPAIRED_LINK) + " " +
                              arguments.substr(0, arguments.find(' ')) + " " + folder_ +
                              (arguments.find(' ') == std::string::npos
                                   ? ""
                                   : arguments.substr(arguments.find(' ')));
  return system(command.c_str()) == 0;
}
