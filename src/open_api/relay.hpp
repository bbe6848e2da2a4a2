#pragma once
// The actions the page carries out: the page keeps the device list, the tags and the task lists,
// drives gestures and keys and reads the shared clipboard. A handler checks the request, rewrites
// its data into the call the page makes ({"key": page function, "params": its arguments as JSON
// text}) and turns the reply into a record for the page's connection.
//
// Two kinds: the page answers "list", "gettags", the task lists, the task creations, the
// clipboard, "updatedevices" and "real_time_preview" (the script's reply is the page's answer;
// no timer: a page that never answers holds that script's reply alone); every other relay is
// answered success at once and also reaches the page.

#include <boost/asio/awaitable.hpp>

namespace vantrel_iphone_lib::open_api {
struct ActionCall;
}

namespace vantrel_iphone_lib::open_api::relay {

boost::asio::awaitable<void> on_real_time_preview(ActionCall& call);
boost::asio::awaitable<void> on_list(ActionCall& call);
boost::asio::awaitable<void> on_updatedevices(ActionCall& call);
boost::asio::awaitable<void> on_pointerevent(ActionCall& call);
boost::asio::awaitable<void> on_pushevent(ActionCall& call);
boost::asio::awaitable<void> on_inputtext(ActionCall& call);
boost::asio::awaitable<void> on_gettags(ActionCall& call);
boost::asio::awaitable<void> on_addtag(ActionCall& call);
boost::asio::awaitable<void> on_removetag(ActionCall& call);
boost::asio::awaitable<void> on_updatetag(ActionCall& call);
boost::asio::awaitable<void> on_addtagdevice(ActionCall& call);
boost::asio::awaitable<void> on_removetagdevice(ActionCall& call);
boost::asio::awaitable<void> on_actiontasks(ActionCall& call);
boost::asio::awaitable<void> on_actioncreate(ActionCall& call);
boost::asio::awaitable<void> on_actionremove(ActionCall& call);
boost::asio::awaitable<void> on_autojstasks(ActionCall& call);
boost::asio::awaitable<void> on_autojscreate(ActionCall& call);
boost::asio::awaitable<void> on_autojsremove(ActionCall& call);
boost::asio::awaitable<void> on_getglobalclipboard(ActionCall& call);

}  // namespace vantrel_iphone_lib::open_api::relay
