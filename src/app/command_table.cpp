// The page's commands, in the order their names are compared, each with its handler. A command
// whose subsystem is not built yet answers through not_available until its handler is named here.
#include <array>

#include "app/dispatcher.hpp"
#include "config/command.hpp"

namespace vantrel_iphone_lib::app {

namespace {

// clang-format off
constexpr std::array<Command, 65> kCommands = {{
    /*  1 */ {"start_updater",                     &not_available},  // web services and self-update
    /*  2 */ {"read_sys_config",                   &config::command::on_read_sys_config},
    /*  3 */ {"read_config",                       &config::command::on_read_config},
    /*  4 */ {"write_config",                      &config::command::on_write_config},
    /*  5 */ {"get_ws_port",                       &not_available},  // device commands
    /*  6 */ {"get_apk_list",                      &not_available},
    /*  7 */ {"launch_app",                        &not_available},
    /*  8 */ {"get_size",                          &not_available},
    /*  9 */ {"close_device",                      &not_available},
    /* 10 */ {"get_device_mode",                   &not_available},
    /* 11 */ {"get_serial_ip",                     &not_available},
    /* 12 */ {"device_is_accessible",              &not_available},
    /* 13 */ {"paste_text",                        &not_available},
    /* 14 */ {"input_enter",                       &not_available},
    /* 15 */ {"file_view",                         &not_available},
    /* 16 */ {"file_remove",                       &not_available},
    /* 17 */ {"file_mkdir",                        &not_available},
    /* 18 */ {"file_pull",                         &not_available},
    /* 19 */ {"file_push",                         &not_available},
    /* 20 */ {"get_apk_info",                      &not_available},
    /* 21 */ {"push_pasteboard",                   &not_available},
    /* 22 */ {"pull_pasteboard",                   &not_available},
    /* 23 */ {"paste",                             &not_available},
    /* 24 */ {"copy",                              &not_available},
    /* 25 */ {"push_photo",                        &not_available},
    /* 26 */ {"push_video",                        &not_available},
    /* 27 */ {"switch_direction",                  &not_available},
    /* 28 */ {"app_stop",                          &not_available},
    /* 29 */ {"app_install",                       &not_available},
    /* 30 */ {"app_uninstall",                     &not_available},
    /* 31 */ {"screenshot",                        &not_available},
    /* 32 */ {"screenshot_push",                   &not_available},
    /* 33 */ {"get_device_list",                   &not_available},
    /* 34 */ {"action_play",                       &not_available},
    /* 35 */ {"action_act",                        &not_available},
    /* 36 */ {"reboot",                            &not_available},
    /* 37 */ {"lock_screen",                       &not_available},
    /* 38 */ {"screen_locked",                     &not_available},
    /* 39 */ {"check_service",                     &not_available},  // web services and self-update
    /* 40 */ {"get_windows_language",              &not_available},
    /* 41 */ {"get_cur_time",                      &not_available},
    /* 42 */ {"is_duration_greater_than_24_hours", &not_available},
    /* 43 */ {"oem_adv_config",                    &not_available},
    /* 44 */ {"sync_client_stat",                  &not_available},
    /* 45 */ {"version_notice",                    &not_available},
    /* 46 */ {"get_brand_cloud_service",           &not_available},
    /* 47 */ {"get_cs_qr_code_list",               &not_available},
    /* 48 */ {"client_login",                      &not_available},
    /* 49 */ {"get_computer_id",                   &not_available},
    /* 50 */ {"get_computer_name",                 &not_available},
    /* 51 */ {"check_client_token",                &not_available},
    /* 52 */ {"client_logout",                     &not_available},
    /* 53 */ {"client_register",                   &not_available},
    /* 54 */ {"client_pwd_reset",                  &not_available},
    /* 55 */ {"send_verify_code",                  &not_available},
    /* 56 */ {"send_sms_verify_code",              &not_available},
    /* 57 */ {"verify_sms_code",                   &not_available},
    /* 58 */ {"get_system_config",                 &not_available},
    /* 59 */ {"cur_env",                           &not_available},
    /* 60 */ {"tp_common_request",                 &not_available},
    /* 61 */ {"upload_ticket_image",               &not_available},
    /* 62 */ {"delete_ticket_image",               &not_available},
    /* 63 */ {"open_api_ws_connect",               &not_available},  // Open API
    /* 64 */ {"open_api_ws_closed",                &not_available},
    /* 65 */ {"stop_open_api_listener",            &not_available},
}};
// clang-format on

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace vantrel_iphone_lib::app
