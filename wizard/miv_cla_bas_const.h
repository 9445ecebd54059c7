#pragma once

// The names by which the wizard's units name tasks, result objects and error entries, the report
// colours and the temporary files. A task, result or error name's value is the name itself.

// Report colours, with their quotes, to follow COLOR= in a tag directly.
inline constexpr char CLR_RED[] = "\"#FF0000\"";
inline constexpr char CLR_DARKBLUE[] = "\"#004080\"";
inline constexpr char CLR_PURPLE[] = "\"#800080\"";

// Files of the private temporary folder.
inline constexpr char FILE_CHAPHOSTS[] = "vektmp_ChapHosts.txt";
inline constexpr char FILE_HTMLRESULTS[] = "vektmp_HTMLResults.html";

// Tasks of the task machine.
inline constexpr char TASK_BOOT[] = "TASK_BOOT";
inline constexpr char TASK_APPINIT[] = "TASK_APPINIT";
inline constexpr char TASK_LOCAL[] = "TASK_LOCAL";
inline constexpr char TASK_PINGLAC[] = "TASK_PINGLAC";
inline constexpr char TASK_PINGLACRESULT[] = "TASK_PINGLACRESULT";
inline constexpr char TASK_CONNECTVEK_VEKNET[] = "TASK_CONNECTVEK_VEKNET";
inline constexpr char TASK_CONNECTVEK_VEKNETRESULT[] = "TASK_CONNECTVEK_VEKNETRESULT";  // no task has it
inline constexpr char TASK_LOOKUPPROXY_VEKNET[] = "TASK_LOOKUPPROXY_VEKNET";
inline constexpr char TASK_FINAL[] = "TASK_FINAL";

// Result objects of the result tree.
inline constexpr char TREE_BOOT[] = "TREE_BOOT";
inline constexpr char TREE_APPINIT[] = "TREE_APPINIT";
inline constexpr char TREE_ADAPTERS[] = "TREE_ADAPTERS";
inline constexpr char TREE_PINGLAC[] = "TREE_PINGLAC";
inline constexpr char TREE_CONNECTPPP_VEKNET[] = "TREE_CONNECTPPP_VEKNET";
inline constexpr char TREE_CONNECTIPT_VEKNET[] = "TREE_CONNECTIPT_VEKNET";
inline constexpr char TREE_FINDTERP_VEKNET[] = "TREE_FINDTERP_VEKNET";
inline constexpr char TREE_LOOKUPVEK_VEKNET[] = "TREE_LOOKUPVEK_VEKNET";
inline constexpr char TREE_LOOKUPPROXY_VEKNET[] = "TREE_LOOKUPPROXY_VEKNET";
inline constexpr char TREE_CONNECTION_LOG[] = "TREE_CONNECTION_LOG";

// Titles of error entries; the string handler turns them into messages.
inline constexpr char ERR_DRIVER_NOT_FOUND[] = "ERR_DRIVER_NOT_FOUND";
inline constexpr char ERR_DLL_NOT_FOUND[] = "ERR_DLL_NOT_FOUND";
inline constexpr char ERR_DLL_LOAD_FAILED[] = "ERR_DLL_LOAD_FAILED";
inline constexpr char ERR_DLL_IMPORT_FAILED[] = "ERR_DLL_IMPORT_FAILED";
inline constexpr char ERR_PPPOE_SESSIONFAILED[] = "ERR_PPPOE_SESSIONFAILED";
inline constexpr char ERR_PPPOE_SESSIONINITFAILED[] = "ERR_PPPOE_SESSIONINITFAILED";
inline constexpr char ERR_PPPOE_DISCOVERYTIMEOUT[] = "ERR_PPPOE_DISCOVERYTIMEOUT";
inline constexpr char ERR_OXA_GENERALERROR[] = "ERR_OXA_GENERALERROR";
inline constexpr char ERR_OXA_SOMEERROR[] = "ERR_OXA_SOMEERROR";
inline constexpr char ERR_HARDWARE_MEDIANOTCONNECTED[] = "ERR_HARDWARE_MEDIANOTCONNECTED";
inline constexpr char ERR_HARDWARE_NETWORKCONNECTED[] = "ERR_HARDWARE_NETWORKCONNECTED";
inline constexpr char ERR_NO_ERROR[] = "ERR_NO_ERROR";
inline constexpr char ERR_OS_NOTFOUND[] = "ERR_OS_NOTFOUND";
inline constexpr char ERR_PPP_AUTHERROR[] = "ERR_PPP_AUTHERROR";
