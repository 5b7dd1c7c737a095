#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "rest/router.h"
#include "workflow/services.h"

// The outgoing mail settings, kept as `KEY = literal` lines of the mail settings file
// (MAIL_SETTINGS_FILE) among lines of any other kind. The file is only ever parsed, never run.
// The password is write-only: it goes to the password store under EMAIL_HOST_PASSWORD, and the
// file's EMAIL_HOST_PASSWORD lines are left holding the empty text.
//
//   smtpHost         SMTP_HOST = 'text'          smtpUseTLS       EMAIL_USE_TLS = True
//   smtpPort         EMAIL_PORT = 25              smtpTimeout      EMAIL_TIMEOUT = 30
//   smtpUser         EMAIL_HOST_USER = 'text'     smtpDefaultFrom  DEFAULT_FROM_EMAIL = 'text'
//   smtpPassword     EMAIL_HOST_PASSWORD = ''
//
// A line belongs to a key when it begins, at its first character, with the key's name.
namespace workflow::views {

// The mail settings as GET answers them: the keys that have a line, in the order of their first
// lines, each with the value of its last line; never smtpPassword. Throws for a key's line without
// "=", and for a port or time-out that is no whole number.
base::Map read_mail_settings(std::string_view content);

// What changes when a body is posted: the file's new content, and the password to store.
struct MailRewrite {
  std::string content;
  std::optional<std::string> password;
};

// Replaces every line of each key that `body` names by the key's line with the posted value; other
// lines stay byte for byte. A key without a line gets none, so a post never adds a line; a posted
// password is kept all the same. Throws ValueError naming the JSON key, never the value, for a
// value of the wrong form: a text with a control character (a line feed among them), a port or
// time-out that is neither a whole number nor a text of digits, a TLS flag that is neither a
// boolean nor the word True or False, a password that is no text.
MailRewrite rewrite_mail_settings(std::string_view content, const base::Value& body);

// GET and POST /wf/workflow/mail-settings/. A POST holds a lock on the file's folder, shared by
// every process of the host, from reading the file to replacing it whole by a rename; it answers
// 500 with no body when anything fails before the rename, and then nothing has changed but, at
// most, the stored password.
rest::Response mail_settings_view(const Services& services, rest::Request& request);

}  // namespace workflow::views
