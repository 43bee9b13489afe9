/*
 * Fills the deployed configuration from compile-time macros: the region list in dialog order, the
 * update host, the server-list port and the installer URL.
 */
#include "shell/shell_config.h"

ShellConfig ShellConfig::deployed() {
    ShellConfig config;
    // "Papua New Guinea" uses the same server macro as "Singapore".
    config.regions = {
        {QStringLiteral("US"), QStringLiteral(PTT_REGION_SERVER_1)},
        {QStringLiteral("China"), QStringLiteral(PTT_REGION_SERVER_2)},
        {QStringLiteral("China2"), QStringLiteral(PTT_REGION_SERVER_3)},
        {QStringLiteral("Singapore"), QStringLiteral(PTT_REGION_SERVER_4)},
        {QStringLiteral("Germany"), QStringLiteral(PTT_REGION_SERVER_5)},
        {QStringLiteral("Papua New Guinea"), QStringLiteral(PTT_REGION_SERVER_4)},
    };
    if (PTT_DEBUG_MODE) {
        config.regions.append(
            {QStringLiteral("local_test"), QStringLiteral(PTT_LOCAL_TEST_SERVER)});
    }
    config.updateHost = QStringLiteral(PTT_UPDATE_HOST);
    config.serverListPort = PTT_SERVER_LIST_PORT;
    config.installerUrl = QStringLiteral("http://%1:%2/download/NewSetup.exe")
                              .arg(config.updateHost)
                              .arg(config.updatePort);
    return config;
}
