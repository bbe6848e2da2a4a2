// The page's commands, in the order their names are compared, each with its handler.
#include <array>

#include "api/update_app.hpp"
#include "app/dispatcher.hpp"
#include "api/command.hpp"
#include "apple/command/app.hpp"
#include "apple/command/device_list.hpp"
#include "apple/command/file.hpp"
#include "apple/command/media.hpp"
#include "apple/command/pasteboard.hpp"
#include "apple/command/record.hpp"
#include "apple/command/replay.hpp"
#include "apple/command/screenshot.hpp"
#include "config/command.hpp"
#include "open_api/command.hpp"
#include "secure/command.hpp"

namespace vantrel_iphone_lib::app {

namespace {

// clang-format off
constexpr std::array<Command, 69> kCommands = {{
    /*  1 */ {"start_updater",                     &api::update_app::on_start_updater},  // web services and self-update
    /*  2 */ {"read_sys_config",                   &config::command::on_read_sys_config},
    /*  3 */ {"read_config",                       &config::command::on_read_config},
    /*  4 */ {"write_config",                      &config::command::on_write_config},
    /*  5 */ {"get_ws_port",                       &apple::command::on_get_ws_port},
    /*  6 */ {"get_apk_list",                      &apple::command::on_get_apk_list},
    /*  7 */ {"launch_app",                        &apple::command::on_launch_app},
    /*  8 */ {"get_size",                          &apple::command::on_get_size},
    /*  9 */ {"close_device",                      &apple::command::on_close_device},
    /* 10 */ {"get_device_mode",                   &apple::command::on_get_device_mode},
    /* 11 */ {"get_serial_ip",                     &apple::command::on_get_serial_ip},
    /* 12 */ {"device_is_accessible",              &apple::command::on_device_is_accessible},
    /* 13 */ {"paste_text",                        &apple::command::on_paste_text},
    /* 14 */ {"input_enter",                       &apple::command::on_input_enter},
    /* 15 */ {"file_view",                         &apple::command::on_file_view},
    /* 16 */ {"file_remove",                       &apple::command::on_file_remove},
    /* 17 */ {"file_mkdir",                        &apple::command::on_file_mkdir},
    /* 18 */ {"file_pull",                         &apple::command::on_file_pull},
    /* 19 */ {"file_push",                         &apple::command::on_file_push},
    /* 20 */ {"get_apk_info",                      &apple::command::on_get_apk_info},
    /* 21 */ {"push_pasteboard",                   &apple::command::on_push_pasteboard},
    /* 22 */ {"pull_pasteboard",                   &apple::command::on_pull_pasteboard},
    /* 23 */ {"paste",                             &apple::command::on_paste},
    /* 24 */ {"copy",                              &apple::command::on_copy},
    /* 25 */ {"push_photo",                        &apple::command::on_push_photo},
    /* 26 */ {"push_video",                        &apple::command::on_push_video},
    /* 27 */ {"switch_direction",                  &apple::command::on_switch_direction},
    /* 28 */ {"app_stop",                          &apple::command::on_app_stop},
    /* 29 */ {"app_install",                       &apple::command::on_app_install},
    /* 30 */ {"app_uninstall",                     &apple::command::on_app_uninstall},
    /* 31 */ {"screenshot",                        &apple::command::on_screenshot},
    /* 32 */ {"screenshot_push",                   &apple::command::on_screenshot_push},
    /* 33 */ {"get_device_list",                   &apple::command::on_get_device_list},
    /* 34 */ {"action_play",                       &apple::command::on_action_play},
    /* 35 */ {"action_act",                        &apple::command::on_action_act},
    /* 36 */ {"reboot",                            &apple::command::on_reboot},
    /* 37 */ {"lock_screen",                       &apple::command::on_lock_screen},
    /* 38 */ {"screen_locked",                     &apple::command::on_screen_locked},
    /* 39 */ {"check_service",                     &api::command::on_check_service},
    /* 40 */ {"get_windows_language",              &api::command::on_get_windows_language},
    /* 41 */ {"get_cur_time",                      &api::command::on_get_cur_time},
    /* 42 */ {"is_duration_greater_than_24_hours", &api::command::on_is_duration_greater_than_24_hours},
    /* 43 */ {"oem_adv_config",                    &api::command::on_oem_adv_config},
    /* 44 */ {"sync_client_stat",                  &api::command::on_sync_client_stat},
    /* 45 */ {"version_notice",                    &api::command::on_version_notice},
    /* 46 */ {"get_brand_cloud_service",           &api::command::on_get_brand_cloud_service},
    /* 47 */ {"get_cs_qr_code_list",               &api::command::on_get_cs_qr_code_list},
    /* 48 */ {"client_login",                      &secure::command::on_client_login},
    /* 49 */ {"get_computer_id",                   &secure::command::on_get_computer_id},
    /* 50 */ {"get_computer_name",                 &secure::command::on_get_computer_name},
    /* 51 */ {"check_client_token",                &secure::command::on_check_client_token},
    /* 52 */ {"client_logout",                     &secure::command::on_client_logout},
    /* 53 */ {"client_register",                   &secure::command::on_client_register},
    /* 54 */ {"client_pwd_reset",                  &secure::command::on_client_pwd_reset},
    /* 55 */ {"send_verify_code",                  &secure::command::on_send_verify_code},
    /* 56 */ {"send_sms_verify_code",              &secure::command::on_send_sms_verify_code},
    /* 57 */ {"verify_sms_code",                   &secure::command::on_verify_sms_code},
    /* 58 */ {"get_system_config",                 &secure::command::on_get_system_config},
    /* 59 */ {"cur_env",                           &api::command::on_cur_env},
    /* 60 */ {"tp_common_request",                 &secure::command::on_tp_common_request},
    /* 61 */ {"upload_ticket_image",               &secure::command::on_upload_ticket_image},
    /* 62 */ {"delete_ticket_image",               &secure::command::on_delete_ticket_image},
    /* 63 */ {"open_api_ws_connect",               &open_api::command::on_open_api_ws_connect},
    /* 64 */ {"open_api_ws_closed",                &open_api::command::on_open_api_ws_closed},
    /* 65 */ {"stop_open_api_listener",            &open_api::command::on_stop_open_api_listener},
    // The sign-in form's remembered password in the user's protected store.
    /* 66 */ {"remember_password",                 &secure::command::on_remember_password},
    /* 67 */ {"read_password",                     &secure::command::on_read_password},
    /* 68 */ {"forget_password",                   &secure::command::on_forget_password},
    /* 69 */ {"get_open_api_port",                 &open_api::command::on_get_open_api_port},
}};
// clang-format on

}  // namespace

// The span views a constant array with static lifetime, so callers may keep it and the names in
// it. The dispatcher scans from the front and takes the first equal name: "get_size" is found at
// the eighth comparison, and a second row with the same name would never be reached. The array's
// size is written out, so a new row needs the count raised too. Too many rows do not compile, but
// too few do: the remaining rows get an empty name and a null handler, which a call with an empty
// name would match.
std::span<const Command> command_table() { return kCommands; }

}  // namespace vantrel_iphone_lib::app
