/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Every text the event loop prints.
#ifndef SYSUTIL_INETD_MESSAGES_H
#define SYSUTIL_INETD_MESSAGES_H

namespace sysutil::inetd::msg {

constexpr const char already_initialised[] = "inetd has been initialized.";
constexpr const char create_failed[] = "create sock failed!";
constexpr const char nonblock_failed[] = "udp set nonblock socket failed!";
constexpr const char bind_failed[] = "udp set bind socket failed!";
constexpr const char init_failed[] = "init timer_triger_fd error.";
// Printed with printf, so it carries its own newline; the texts above go through puts, which adds
// one.
constexpr const char duplicate_fmt[] = "inet_add_socket():sock %d add failed, duplicate.\n";
// Ends without a newline, so the caller's text must bring one.
constexpr const char debug_fmt[] = "[%s()]:[%d]:%s";
constexpr const char wake_path_fmt[] = "/tmp/inet_triger_%d";
// PR_SET_NAME keeps at most 15 characters; a longer name would be cut.
constexpr const char thread_name[] = "inet_loop";

} // namespace sysutil::inetd::msg

#endif
