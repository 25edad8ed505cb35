/*
 * ej.h: the C interface of libej, which reads and archives the mailboxes of
 * one IMAP account. Include this header only; link with -lej.
 *
 * Conventions, for every function below:
 *  - The library holds one IMAP connection per process, in process-wide
 *    state; there are no handles and no initialisation call.
 *  - Every argument and result is an int, a double or a character pointer.
 *    Text arguments are NUL-terminated and only read, never kept.
 *  - A text returned by the library lives in a library buffer that stays
 *    valid (and unchanged) until the next call of the same function; copy it
 *    if you need it longer. Never free it.
 *  - Failures return -1 (or the empty text ""), and the reason is left in the
 *    text returned by ej_last_error(). Which successful calls clear that text
 *    is said per function; the connection functions never clear it.
 *  - Threads: the connection functions are meant for one host thread. Calls
 *    that talk to the server are serialised on the one connection, so
 *    commands from different threads never interleave. ej_status() and
 *    ej_last_error() may be called from any thread at any time.
 *  - Debugging: when the environment variable EJ_DEBUG exists (any value),
 *    transport read failures are described on standard error. Nothing else
 *    is printed, and no secret is ever printed.
 *  - The library never changes the process's signal dispositions; writes to
 *    a socket closed by the server fail with an error instead of raising
 *    SIGPIPE. Every thread it starts (the workers of an export, a batch or a
 *    restore, the reader of a TLS connection) blocks every signal, so the
 *    host's handlers run only on the host's threads.
 *  - Once the connection has broken (the server closed it, it stalled, or a
 *    bound below was passed), calls that talk to the server fail with
 *    "connection lost" until the next ej_connect.
 *  - What a server may make the library read and hold is bounded: a
 *    response line of 256 KB or more, more literal data in one response
 *    than 1 GiB for a fetched message (so ej_fetch takes messages up to
 *    1 GiB; an export streams messages of any size to their files) or
 *    64 MB for any other answer (headers, folder names), a million
 *    responses to one command (an export's listing of a folder's messages
 *    may bring as many as the folder holds, and 100,000 more), or more
 *    than 16 MB of response lines kept
 *    for one command fail that command with "server sent a line longer
 *    than 262143 bytes", "server sent more than 1024 MB (or 64 MB) of
 *    literal data in one response", "server sent more than 1000000
 *    responses to one command" (or the higher bound in force) or "server
 *    sent more than 16 MB of response lines to one command", and the
 *    connection is given up (ej_status() 0).
 */
#ifndef EJ_H
#define EJ_H

#if defined(EJ_BUILDING_LIBRARY)
#define EJ_EXPORT __attribute__((visibility("default")))
#else
#define EJ_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * ej_connect: drop any current connection, then connect and log in.
 *
 * config_json is a JSON object (may be NULL). Keys, all optional unless said:
 *   "host"        string, required: server name or address (max 255 bytes)
 *   "port"        number, default 993
 *   "ssl"         true or false (or a number: 0 plain TCP, any other TLS),
 *                 default true: TLS (on port 143 by STARTTLS, see below)
 *   "starttls"    true or false: true opens a plain connection and
 *                 upgrades it with STARTTLS before the login, the
 *                 certificate verified as for TLS; false on port 143 means
 *                 TLS at once. Default: STARTTLS when TLS is asked for and
 *                 the port is 143. Never goes on in clear: a server that
 *                 does not offer STARTTLS, refuses it, or sends anything
 *                 between its OK and the handshake fails the connect
 *                 ("STARTTLS failed: ..."). The capabilities are asked again
 *                 over TLS. true together with "ssl": false is refused.
 *   "user"        string, required (max 255 bytes)
 *   "pass"        string: password, logs in with LOGIN (max 511 bytes)
 *   "oauth_token" string: OAuth 2 bearer token, logs in with SASL XOAUTH2
 *                 (max 511 bytes); give either "pass" or "oauth_token"
 *   "ca_file"     string: a trusted CA certificate file for TLS, used
 *                 instead of the system's bundle; one that cannot be read
 *                 fails the connect ("cannot load CA file <path>: ...")
 *   "timeout_s"   number, default 120: how long the library waits for the
 *                 server, in seconds, in every phase (TLS handshake, STARTTLS,
 *                 greeting, login, every command and every receive of a
 *                 long answer) and for each send; 0 no limit. Each response
 *                 line must also complete, or bring 4 KB more, within
 *                 it, so a server that trickles a byte now and then is a
 *                 stall too ("server stalled: no complete response and
 *                 under 4 KB received in N s"). Connecting waits at most
 *                 10 s per address, whatever this says.
 *   "trace_file"  string: a file (created 0600, emptied, never a link
 *                 followed) that receives every command line sent ("C: ")
 *                 and response line received ("S: "), one a line, until
 *                 the connection ends; the arguments of LOGIN and
 *                 AUTHENTICATE and every answer to a continuation request
 *                 show as "***", each literal as "{N}[N bytes]" without its
 *                 bytes, control bytes as '?', and the TLS version and
 *                 cipher suite once the handshake is done ("-- TLS
 *                 established (TLSv1.3, TLS1-3-CHACHA20-POLY1305-SHA256)").
 *                 One that cannot be opened fails the connect ("cannot open
 *                 trace file <path>: ...").
 *   "warn_stderr" true or false, default false: before a password goes in
 *                 clear to a server that offers STARTTLS, write a warning
 *                 line to standard error (for command-line hosts).
 * null counts as absent. A key of another type, a text holding a NUL byte or
 * longer than its limit, a port outside 1 to 65535 or a negative timeout is
 * refused ("config key <key> must be a string", "... must be a number",
 * "... must be true, false or a number", "... contains a NUL byte",
 * "... is too long (at most <n> bytes)", "... must be <lo> to <hi>"), never
 * read as 0 or cut short. Numbers are truncated toward zero.
 *
 * The connection's socket has TCP_NODELAY: a command written in pieces (an
 * APPEND's literal and the rest of its line) never waits for the server to
 * acknowledge the piece before. Over TLS the cipher suites offered are, in
 * this order, ChaCha20-Poly1305, AES-128-GCM and AES-256-GCM (TLS 1.3's,
 * then TLS 1.2's with ECDHE), then the rest of Mbed TLS's default list:
 * Mbed TLS decrypts ChaCha20 fastest, also where the processor has AES-NI.
 * Once the handshake is done, a thread of the connection receives and
 * decrypts the server's records ahead of the caller, up to 1 MB, so that
 * decrypting a large answer runs beside the work done with it; it ends (and
 * is joined) when the connection is closed or dropped, and the waits and
 * limits of "timeout_s" hold as they do without TLS. The server's
 * capabilities are taken from its greeting's [CAPABILITY ...] code where it
 * has one, and asked with CAPABILITY otherwise (and always again over TLS
 * after STARTTLS); those it names in its login's answer replace them.
 *
 * Returns 0 when connected and logged in (ej_status() is then 2), -1 on
 * failure with one of these texts in ej_last_error():
 *   "empty config", "invalid config JSON", "config must be a JSON object",
 *   the type errors above, "config missing host",
 *   "config missing user", "use either pass or oauth_token",
 *   "user or password contains CR or LF",
 *   "cannot resolve host <host>: <resolver's reason>",
 *   "connect to <host>:<port> failed: <system error>" (or "...: no answer
 *   in 10 s"), "no greeting from server", "unexpected greeting: <text>"
 *   (on a plain connection, a TLS record instead: "unexpected greeting:
 *   the server speaks TLS on this port, not plain IMAP"; other binary
 *   bytes: "unexpected greeting: binary data, not an IMAP greeting"),
 *   "CAPABILITY failed", "base64 encode failed", a TLS set-up text,
 *   "thread create failed" (the TLS connection's reader),
 *   "TLS handshake failed: " and its cause: each reason the certificate
 *   failed verification, joined by "; " ("the certificate is for another
 *   name: it names <names>", "the certificate is issued by an unknown
 *   authority", "the certificate has expired", "... is not valid yet"),
 *   "the server answered in plain text, not TLS: <its first line>", or the
 *   TLS library's text; "STARTTLS failed: the server does not offer
 *   STARTTLS", "STARTTLS failed: the server refused: <its words>",
 *   "STARTTLS failed: the server sent data after its answer, before the TLS
 *   handshake"; "IMAP authentication failed: the server does not offer
 *   XOAUTH2" (a token, nothing sent), "IMAP authentication failed: the
 *   server takes no password without TLS (LOGINDISABLED)" (nothing sent),
 *   "IMAP authentication failed (bad credentials or provider rejected
 *   mechanism)", followed by ": the server said: <its words>" when the
 *   server refused (words from the server are printable ASCII, others '?',
 *   cut after 160 bytes with "..."),
 *   or, when the server closes the connection or stalls during the login,
 *   "connection closed by server" or "server stalled: nothing received for
 *   <n> s" (a stall before the greeting: "no greeting from server: nothing
 *   received for <n> s"; during CAPABILITY, "CAPABILITY failed: " and the
 *   transport's text).
 * After a failure the library is not connected. A successful call leaves
 * the text of an earlier failure in ej_last_error().
 */
EJ_EXPORT int ej_connect(const char *config_json);

/*
 * ej_disconnect: send LOGOUT when connected, then close the connection.
 * Always returns 0; without a connection it does nothing.
 */
EJ_EXPORT int ej_disconnect(void);

/*
 * ej_status: 0 not connected (no connection, or the connection broke),
 * 1 connected but not logged in, 2 logged in. Any thread, any time.
 */
EJ_EXPORT int ej_status(void);

/*
 * ej_wait_change: waits for the background work to change, so that a host
 * following an export, a batch or a restore need not poll on a timer. The
 * library counts a change whenever the state of the export job, the batch
 * or the restore changes (ej_export_status, ej_export_all_status_json's
 * "state", ej_restore_status), a job starts or ends, a pause or cancel is
 * asked for, or the batch moves on to its next folder. With seen negative it
 * returns the count at once; otherwise it returns as soon as the count
 * differs from seen, or after timeout_ms milliseconds (negative: no limit)
 * with the count then (equal to seen when nothing changed). A host passes
 * the count it got last, so a change between two calls is never missed:
 *   int seen = ej_wait_change(-1, 0);
 *   while (ej_export_status() == 1) seen = ej_wait_change(seen, 200);
 * The count wraps before INT_MAX and is never negative. Any thread.
 */
EJ_EXPORT int ej_wait_change(int seen, int timeout_ms);

/*
 * ej_last_error: the text of the last failure, "" when there was none.
 * The pointer stays valid for the life of the library; the text changes
 * with the next failure. Any thread, any time.
 */
EJ_EXPORT const char *ej_last_error(void);

/*
 * ej_folders_json: every folder of the account, as a JSON array in the
 * server's LIST order:
 *   [{"name":"INBOX","count":12,"uid_min":1,"uid_max":14,"total_bytes":0,
 *     "oldest":"","newest":""}, ...]
 * "name" is the server's own form of the name (modified UTF-7 for non-ASCII
 * names), whole; "count" is the number of messages; "uid_min"/"uid_max"
 * the UID range (0 when unknown or empty); "total_bytes", "oldest" and
 * "newest" are not measured by the listing (0 and ""). Every folder the
 * server lists is in the text, however many and however long their names:
 * the text is as long as it needs to be. A folder that cannot be opened is
 * listed with zeros, the reason left in ej_last_error() ("cannot open
 * mailbox <name>: ..."); a name that cannot be sent back (it holds CR, LF
 * or NUL, or passes 1,024 bytes) is listed with zeros and not opened. The
 * folders are opened and measured with the commands of several folders in
 * flight at once (each folder's open and its range query back to back),
 * so a long listing waits about one round trip per eight folders.
 * Returns "" on failure ("not connected", or the transport's text).
 * Leaves the last folder it opened selected on the server.
 */
EJ_EXPORT const char *ej_folders_json(void);

/*
 * ej_probe_folder: a quick estimate of a folder's size and share of
 * messages with attachments, from at most 30 sample messages spread over
 * its UID range:
 *   {"folder":"INBOX","total_messages":600,"total_bytes":3000000,
 *    "estimated_bytes":60000000,"oldest":"","newest":"","sampled":30,
 *    "attachment_pct":33.3,"uid_min":1,"uid_max":640}
 * "total_bytes" is the sum of the sampled sizes only; "estimated_bytes"
 * extrapolates it to "total_messages"; "attachment_pct" is the share of
 * samples whose Content-Type names an attachment, a file name or
 * multipart/mixed. "oldest"/"newest" are not measured ("").
 * Returns "" on failure: "no folder", "not connected",
 * "cannot open mailbox <name>" (with ": " and the server's words when it
 * refused, such as "[NONEXISTENT] Mailbox does not exist").
 */
EJ_EXPORT const char *ej_probe_folder(const char *folder);

/*
 * ej_search: find the messages of folder that match filter_json and keep
 * them as the current search result (replacing the previous one), in
 * ascending UID order, however large the folder. A kept result costs 48
 * bytes and its texts (the fields below as cut, a decoded text only where
 * it differs from the raw one): some 100 to 300 bytes of text for most
 * mail, at most about 4 KB. At most 10,000,000 results are kept: a search
 * that would keep more fails (see below) rather than keep a part.
 *
 * filter_json (may be NULL or "" for no filter; an unreadable text or a
 * non-object also means no filter) is a JSON object with optional keys:
 *   "from", "to", "subject"   strings: substring of the decoded header
 *                             text (the "..._decoded" fields below, taken
 *                             whole, before any cut), case-insensitive
 *                             for ASCII, Latin-1, Latin Extended-A and
 *                             Additional, Greek and Cyrillic letters
 *                             whatever the locale (one letter for one, so
 *                             "ß" matches "ß", never "ss"); a run of
 *                             spaces and tabs matches any other run; ""
 *                             is no condition. A text that is not valid
 *                             UTF-8 fails the search (see below)
 *   "since", "before"         "YYYY-MM-DD" (UTC): internal date at or after
 *                             since, before before; a message whose date
 *                             cannot be read passes both
 *   "uid_min", "uid_max"      numbers: the UID range searched
 *   "min_bytes"               number: smallest size kept
 *   "has_attachments"         number: 1 multipart/mixed or "attachment" in
 *                             the headers, 0 multipart/alternative only,
 *                             -1 (default) any
 * Returns 0 on success (also with no matches; the last error is then
 * cleared). Before the folder is open, -1 with "no folder", "not
 * connected", "cannot open mailbox <name>" (with ": " and the server's
 * words when it refused, or the transport's text when the connection
 * failed), "folder name too long: <n> bytes, at most 1024" (names are never
 * cut) or "filter \"<key>\" is not valid UTF-8" (for "from", "to" or
 * "subject"), leaving the previous results in place. Once the folder is
 * open, a failure leaves no results (ej_search_count() 0): a partial result
 * is never passed off as the folder's content. So a connection that is
 * lost or stalls in the middle of the search fails it with "connection
 * closed by server", "server stalled: nothing received for <n> s" or
 * "connection lost: send failed: <reason>"; more matches than the bound
 * above with "search of <folder> would keep more than 10000000 results;
 * narrow it with uid_min and uid_max" (with no condition but a UID range,
 * known before any message is fetched); a server that names more UIDs than
 * the folder's message count and 20,000 more (messages that arrive during
 * the search) with "the server lists more than <n> UIDs for the <count>
 * messages of <folder>"; and "out of memory". Likewise a folder the server
 * reports non-empty that yields no message at all, with no condition in
 * the filter to explain it, fails with "the server reports <n> messages in
 * <folder> but lists none". The server is asked which UIDs exist in
 * windows of 20,000 messages, with UID SEARCH RETURN (ALL) where it offers
 * ESEARCH (the UIDs come as a compact set; a server that refuses it is
 * asked the plain way, and not asked with it again on this connection),
 * then for the metadata of 500 messages a command; these commands go out
 * several at a time without waiting for the answers before them. Without
 * "uid_min" or "uid_max" the server is asked for ALL, not for a UID range
 * (some servers answer "UID 1:*" with nothing).
 */
EJ_EXPORT int ej_search(const char *folder, const char *filter_json);

/* ej_search_count: the number of current search results. */
EJ_EXPORT int ej_search_count(void);

/*
 * ej_search_field: one field of search result i (0-based) as text:
 *   "uid"
 *   "from", "to", "subject"   the raw header values: the first field of
 *                             that name, unfolded (its line breaks
 *                             removed), trimmed, encoded words and bytes
 *                             as the server sent them (not necessarily
 *                             UTF-8); "" when there is none
 *   "from_decoded", "to_decoded", "subject_decoded"
 *                             the same values with their encoded words
 *                             decoded, converted to UTF-8 (always valid,
 *                             U+FFFD for what does not convert) and with
 *                             control characters other than tab made
 *                             spaces
 *   "date"                    the IMAP internal date as the server sent it
 *   "bytes"                   the server's size
 *   "has_attachments"         "1", "0" or "-1"
 * "from", "to" and their decoded forms are at most 511 bytes, "subject" and
 * "subject_decoded" at most 1023: a longer value is cut, where a UTF-8
 * sequence ends; a raw value holding a NUL byte ends before it. "" for an
 * index out of range, a NULL or unknown field name. The text is valid
 * until the next call.
 */
EJ_EXPORT const char *ej_search_field(int i, const char *f);

/*
 * ej_fetch: download message search_i (0-based) of the current search
 * result, from the folder that search ran in, and keep it as the fetched
 * message (one per process; the next successful fetch replaces it).
 * Returns 0, or -1 with "bad index", "export running", "not connected",
 * "cannot open mailbox <name>", "fetch uid <n> failed" (with ": " and the
 * connection's text when it broke or a bound was passed),
 * "empty message body" (the message is gone), "oom", or "cannot load the
 * MIME reader: " and the loader's reason (the module ej/libej-mime.so that
 * reads messages is missing beside the library; nothing is asked of the
 * server then); a failure leaves the previous fetched message in place.
 * Clears the last error on success.
 */
EJ_EXPORT int ej_fetch(int search_i);

/* ej_fetch_header: the fetched message's header block, ending with the blank
 * line that closes it (cut to 256 KB); "" before any fetch. */
EJ_EXPORT const char *ej_fetch_header(void);

/* ej_fetch_body_text: the fetched message as plain text, in UTF-8 with LF
 * line ends: its first text/plain part that is not an attachment, else its
 * first text/html part reduced to text (style, script and head dropped,
 * entities decoded, blocks, <br> and list items on lines of their own);
 * forwarded messages are not looked into, except when the whole message is
 * one. A message or part without a valid Content-Type, or without headers,
 * is text/plain. The transfer encoding is undone and the declared charset
 * converted (iconv); an unknown charset or invalid bytes give U+FFFD. A
 * single part of another type gives "[binary content: <type>]", a
 * multipart without text "". At most 1 MB (cut on a character boundary);
 * "" before any fetch. */
EJ_EXPORT const char *ej_fetch_body_text(void);

/* ej_fetch_save: write the fetched message, byte for byte as the server sent
 * it, to path. 0, or -1 with "no path", "nothing fetched",
 * "cannot write <path>: <reason>" or "short write to <path>". */
EJ_EXPORT int ej_fetch_save(const char *path);

/*
 * Attachments of the fetched message (search_i is ignored: they always
 * belong to the last successful ej_fetch). An attachment is a part with a
 * file name, an "attachment" disposition, or a type other than text,
 * message and multipart, also inside forwarded messages; a forwarded
 * message with a file name or an "attachment" disposition is one too (it
 * is saved as the message stands). At most 256 are listed, depth first.
 * ej_attachment_count: how many. ej_attachment_field: "name" (the file
 * name, UTF-8: Content-Disposition filename, else Content-Type name, with
 * RFC 2231 continuations and charsets and RFC 2047 words decoded; or
 * "attachment"), "size" (encoded size in the message), "decoded_size" (the
 * number of bytes ej_attachment_save writes for it), "ctype" (the
 * Content-Type field as written, unfolded), "type" ("type/subtype" as
 * read, lower case) or "saved" (the path the last ej_attachment_save of it
 * wrote, or ""); "" for a bad position or field. ej_attachment_save:
 * decode attachment j (Base64 skipping stray characters, quoted-printable)
 * and write it into the existing directory dir under a safe form of its
 * name (its last path component, without control characters or leading
 * dots, at most 255 bytes) that does not exist there yet: "name (2).ext",
 * "name (3).ext", ... are tried in turn, so no file is overwritten and no
 * link followed; the file is created 0600. 0, or -1 with "no dir", "bad
 * attachment index", "nothing fetched", "attachment <j> not found",
 * "cannot write <path>: <reason>" or "short write <path>".
 */
EJ_EXPORT int ej_attachment_count(int search_i);
EJ_EXPORT const char *ej_attachment_field(int search_i, int j, const char *f);
EJ_EXPORT int ej_attachment_save(int search_i, int j, const char *dir);

/*
 * Export of one folder, in the background.
 *
 * ej_export_start: export a folder into a directory, on a worker thread.
 * config_json keys:
 *   "dir"       string, required: the export directory (created as needed)
 *   "folder"    string: the folder to export (the server's form of its
 *               name, at most 1,024 bytes, no CR, LF or NUL). Without it
 *               the job exports what the last ej_search selected: that
 *               search's folder under that search's filter (and it fails
 *               when the folder's UIDVALIDITY changed since the search)
 *   "filter"    object, with "folder" only: the conditions of ej_search's
 *               filter_json; only the messages that meet them are exported
 *   "format"    string: containing "mbox" also writes all.mbox; containing
 *               "maildir" makes the directory a Maildir ("maildir,mbox":
 *               both): cur/, new/ and tmp/ (0700), each message in cur/
 *               as "<ts>.U<uid>V<uidvalidity>.ej:2,<letters>" (ts its
 *               internal date in Unix seconds; letters in ASCII order: D
 *               \Draft, F \Flagged, P $Forwarded, R \Answered, S \Seen,
 *               T \Deleted; other keywords only in the manifest's "flags")
 *               with the instant of its internal date (zone applied) as
 *               the file's modification time;
 *               its bytes stream into tmp/ first; the manifest's "file" is
 *               "cur/<name>"
 *   "naming"    string: containing "YYYY" (any case) files messages under
 *               YYYY-MM/ by their server date; otherwise flat (not for a
 *               Maildir)
 *   "resume"    number, default 1: honour resume.json, so that only what
 *               the directory does not hold yet is fetched; 0 starts the
 *               directory afresh (empty manifest and all.mbox, a new
 *               checkpoint) and exports everything again
 *   "manifest"  number, default 1: keep manifest.jsonl with a SHA-256 line
 *               per message
 *   "refresh_flags" number or boolean, default 0: before fetching what is
 *               new, read the flags of the messages the directory already
 *               holds again and append a flags update line (see below) for
 *               each one whose flags changed or were unknown; needs the
 *               manifest
 *   "parallel", "attachments": accepted and stored (the fetch is pipelined
 *               over the one connection whatever they say)
 * Which messages: the job opens the folder (a folder the connection has
 * open already, as a search or a batch leaves it, is not opened again) and
 * asks for the UIDs and sizes of the messages the directory does not hold
 * yet, in one command whatever the folder's size (sent right behind the
 * folder's open when it does not depend on its answer): "FETCH 1:* (UID
 * RFC822.SIZE)", or, once a run without a filter has archived the whole
 * folder, only for the UIDs from the UIDNEXT the checkpoint records ("UID
 * FETCH <n>:* (UID RFC822.SIZE)"), and nothing at all while the folder's
 * UIDNEXT is still that one. A filter adds INTERNALDATE for dates; a UID
 * range asks "UID FETCH <min>:<max> ..."; conditions on From, To, Subject
 * or attachments then ask for those header fields of the candidates not
 * archived yet only (500 UIDs a command, several in flight). The plan
 * keeps 16 bytes a message; there is no limit on the folder's size. The
 * bodies come with "UID FETCH <set> (UID FLAGS INTERNALDATE BODY.PEEK[])";
 * each manifest line's from and subject are read from the message's own
 * header as it streams (the first From and Subject field, unfolded, cut to
 * 511 and 1,023 bytes on a UTF-8 boundary), its date is the INTERNALDATE.
 * Directory: uid-N.eml or YYYY-MM/uid-N.eml, or a Maildir's cur/<name>
 * (the message's bytes exactly as the server holds them), all.mbox (mboxrd records: "From <address> <date>"
 * with the sender's bare address and the internal date in UTC, lines with LF
 * ends, ">" added before every line matching ">*From ", an empty line after
 * each record), manifest.jsonl (one JSON object per line: uid, folder,
 * file, sha256, size, from, subject, date, ts, flags: the message's flags
 * and keywords as the server gave them with its bytes, \Recent left out,
 * as a JSON array; archives of earlier versions have no "flags", which
 * means unknown; a flags update line {"uid":n,"folder":"...","update":
 * "flags","flags":[...],"at":<unix time>} says what a message's flags are
 * since then, and the last line about a UID gives its current flags),
 * resume.json (the checkpoint: every committed UID, the folder's
 * UIDVALIDITY, the length of all.mbox it covers, as "highestmodseq" the
 * folder's mod-sequence as of which the flags of every archived message
 * are known and, as "uidnext", the UID below which the directory holds
 * every message of the folder: the folder's UIDNEXT when a run without a
 * filter ended complete; a recovery that has to fetch a listed message
 * again drops it; as "archived_bytes" the bytes of the archived messages'
 * files; and "clean":true once a run ended with nothing in work, so that
 * the next run need not look through the directory for what an interrupted
 * one left: a run clears it, durably, before it places anything) and
 * .ej.lock. Files are created mode 0600 and directories 0700,
 * whatever the umask.
 * Messages are committed in groups (at most about a second of work): their
 * files are made durable first, then their manifest lines are appended,
 * then their mbox records, then resume.json is replaced. Nothing names a
 * message before its file is on the disk, so a crash or a cut loses at most
 * the group in work and the next run doubles nothing: it cuts a torn
 * manifest line and all.mbox back to what the checkpoint covers, keeps
 * manifest lines whose files hash right, and removes temporary files.
 * Flags: the folder is opened with CONDSTORE where the server offers it.
 * A refresh where the folder keeps mod-sequences and the checkpoint records
 * one asks only for the messages changed since ("UID FETCH <set> (UID
 * FLAGS) (CHANGEDSINCE <n>)", nothing at all when the folder's
 * HIGHESTMODSEQ has not moved); else the flags of every archived message
 * are read ("UID FETCH <set> (UID FLAGS)", a long set split over several
 * commands). Its update lines are committed like messages (the manifest
 * made durable, then the checkpoint). The recorded mod-sequence is set
 * only when true: after a complete refresh, or by a run into a directory
 * that held no message; a run without refresh keeps it, and a directory
 * holding messages of unknown flags has none until a refresh.
 * A directory belongs to one folder (and one UIDVALIDITY) and to one export
 * at a time (a lock held while the job runs); it is created with its
 * missing parents, opened once, and nothing in it is reached through a link.
 * Returns 0 when the worker started; -1 with "empty config",
 * "export already running", "no search results — call ej_search first"
 * (no "folder", and no search result), "not connected", "invalid export
 * config JSON", "config key folder must be a string", a folder name
 * refusal ("folder name holds a line break", ...), "config key filter must
 * be an object", "filter \"<key>\" is not valid UTF-8", "config missing dir",
 * "cannot create <dir>: <reason>", "cannot open <dir>: <reason>",
 * "export directory <dir> is in use by another export (pid <n>)",
 * "export directory <dir> holds folder <name>; export <folder> into a
 * directory of its own", "refresh_flags needs the manifest" or "thread
 * create failed".
 *
 * While a job runs, the connection belongs to it: ej_connect, ej_search,
 * ej_fetch, ej_folders_json and ej_probe_folder fail with "export running";
 * ej_disconnect cancels the job, waits for it to end, then logs out. The
 * functions below may be called from any thread.
 */
EJ_EXPORT int ej_export_start(const char *config_json);

/*
 * ej_export_status: 0 idle, 1 running, 2 done, 3 paused (or stopped by a
 * cancel once the job has ended), 4 failed (the reason is in
 * ej_last_error(): "cannot open <folder>: ...", "cannot list the messages
 * of <folder>: ..." (the connection failed while the job asked which
 * messages there are, the server refused that ("the server refused
 * \"<command>\": <its words>"), or it reports messages but lists none:
 * "the server reports <n> messages but lists none"), "export uid <n>
 * failed: ..." (the connection was cut or stalled, or the server did not return a
 * message it still has: "server did not return uid <n>"), an I/O failure
 * naming the file and the system's reason ("cannot write <path>: No space
 * left on device", "cannot sync <path>: ...", ...), "export directory <dir>
 * was removed or replaced during the export; nothing more is written", or a
 * UIDVALIDITY change since the last export into the directory, after which
 * nothing in the directory is changed, or since the search: "folder <name>:
 * UIDVALIDITY changed since the search (<a>, now <b>); search again"). Messages committed before a failure
 * stay archived. A message that another client expunged during the run is
 * skipped and counted as vanished; the run still ends in 2. A final state
 * shows only once the job has handed the connection back, so the host may
 * search or start the next export at once.
 */
EJ_EXPORT int ej_export_status(void);

/* ej_export_progress: messages done (and vanished) / messages to export,
 * 0.0 to 1.0. */
EJ_EXPORT double ej_export_progress(void);

/*
 * ej_export_stats_json: {"done":n,"total":n,"bytes":n,"eta_s":n,
 * "speed_bps":n,"vanished":n,"flags_updated":n}. done counts the messages
 * fetched and written (after a failure: those committed); bytes the
 * server's sizes of those; vanished the messages the server no longer had
 * when they were fetched; flags_updated the archived messages whose new
 * flags a refresh recorded; eta_s is 0 while unknown (or when paused).
 */
EJ_EXPORT const char *ej_export_stats_json(void);

/* ej_export_current: "<folder>  uid=<n>  <subject>" of the message in work,
 * the subject decoded (as "subject_decoded" of ej_search_field); "" before
 * a run and after a run that ended normally or was cancelled. */
EJ_EXPORT const char *ej_export_current(void);

/* ej_export_pause / ej_export_resume / ej_export_cancel: 0 when the request
 * was taken, -1 when there is no job in a state that allows it. A pause or
 * a cancel takes effect before the next message: what was already asked for
 * is read and dropped (a resume asks for it again), the messages written so
 * far are committed, then the state changes. */
EJ_EXPORT int ej_export_pause(void);
EJ_EXPORT int ej_export_resume(void);
EJ_EXPORT int ej_export_cancel(void);

/*
 * Batch export of several folders, one after another, on a thread of its
 * own; each folder goes through the export job above.
 *
 * ej_export_all_folders: config_json keys:
 *   "dir"       string, required: the batch directory; each folder is
 *               exported into dir/<name>, its readable name (modified
 *               UTF-7 decoded: "Entwürfe" for "Entw&APw-rfe") with '"',
 *               '/' and '\' made '_', cut to 127 bytes (a name that would
 *               repeat another folder's directory gets "_2", "_3", ...
 *               appended); where dir already holds a directory named after
 *               the server's form (as earlier releases named them) and
 *               none under the readable name, that one is used, so an older
 *               archive resumes
 *   "folders"   array of strings: these folders, in this order (any
 *               number, each name carried whole up to 1,024 bytes); absent
 *               or empty: every folder that LIST "" "*" gives, in its order
 *               (but \Noselect and \NonExistent levels); the batch asks
 *               nothing else about them before it opens each in turn
 *   "exclude"   array of strings: IMAP LIST patterns ('*' any text, '%'
 *               any text without the folder's hierarchy delimiter, which
 *               is taken from the batch's own listing (with "folders", from
 *               the last ej_folders_json listing), else '/';
 *               every other character itself, case sensitive); a folder
 *               that one matches by its server name or its readable name
 *               is left out (at most 64 patterns of under 1,024 bytes)
 *   "naming"    string, default "YYYY\MM\uid" (the year-month layout)
 *   "format", "parallel", "resume", "manifest", "refresh_flags": passed to
 *               every folder's export ("format":"maildir" makes each
 *               folder's directory a Maildir)
 *   "dedup"     true/false or a number (non-zero: true), default false: one
 *               copy per message across the folders of dir. The batch reads
 *               the manifests of dir's direct subdirectories (names
 *               beginning with '.' and links passed over) into an index by
 *               SHA-256 when it starts, and adds each folder's new messages
 *               after its export. A message whose digest another folder
 *               directory holds is stored as a hard link to that file
 *               instead of a second copy, once the file, reached below dir
 *               without following a link, is a regular file of the
 *               message's size whose bytes hash to the digest; where the
 *               link cannot be made (EXDEV, EMLINK, EPERM, EACCES, ENOTSUP,
 *               the source gone) the message's own copy is kept. The
 *               folder's manifest line, checkpoint and verification are
 *               unchanged; the link is made durable before its manifest
 *               line is written, like any file. Any other failure to link
 *               fails the folder's export: "cannot link into <path>: ...".
 * The batch opens each folder itself (so a folder without messages is
 * skipped, and gets no directory) and its export then plans on it, as
 * ej_export_start with "folder" does; the next folder starts as soon as
 * one ends. A folder whose name cannot be sent
 * (it holds CR, LF or NUL, or passes 1,024 bytes) or that the server will
 * not open is marked "error" and the batch goes on with the next; after
 * the others it ends in state 4 with the first such folder's reason in
 * ej_last_error(): "export <folder> failed: ...". A lost connection
 * ("search <folder> failed: ..."), a folder's export that cannot start
 * ("export <folder> failed: ...") or that fails ("export <folder>
 * error: ...") ends the batch at once, the later folders left "pending".
 * Returns 0 when the batch started;
 * -1 with "empty config", "not connected", "invalid batch config JSON",
 * "config missing dir", "no folders found", "exclude must be an array of
 * patterns", "more than 64 exclude patterns", "every folder is excluded",
 * "cannot open <dir>: <reason>" (with "dedup"),
 * "export already running" (a
 * batch or an export is running; the running batch's status is kept) or
 * "thread create failed".
 *
 * While a batch runs the connection belongs to it as it does to a job;
 * ej_export_pause and ej_export_resume act on the folder in work, and
 * ej_export_cancel stops the folder's job and the batch (state 3; the
 * folders not reached stay "pending"). ej_disconnect stops the batch too.
 *
 * ej_export_all_status_json: {"state":n,"folder_idx":n,"done_folders":n,
 * "current":"folder i/n: <name>","folders":{"<dir name>":"<label>",...},
 * "summary":{"<dir name>":{"messages":n,"new":n,"bytes":n,"linked":n,
 * "flags_updated":n,"archived":n,"archived_bytes":n},...}}
 * with state 0 idle, 1 running, 2 done, 3 stopped, 4 failed (the reason in
 * ej_last_error(), as above) and the labels "done", "pending", "running",
 * "paused" (the folder in work when stopped) and "error" (any number of
 * folders). "summary" holds each folder the batch has searched: the
 * messages the server holds in it ("messages" 0: an empty folder, skipped)
 * and the messages and bytes its export wrote in this batch ("new", "bytes";
 * 0 until its export ends, and 0 when everything was archived before), of
 * those the messages stored as a link to another folder's file ("linked";
 * 0 without "dedup"), the archived messages whose new flags it
 * recorded ("flags_updated"), and what its directory holds once its export
 * ended, messages and bytes of their files ("archived", "archived_bytes";
 * -1 until then, and where the directory's checkpoint does not say: one
 * written by an earlier version, or kept without a manifest), so that a
 * summary needs no pass over the archive.
 * The text holds every folder, however many (it grows as needed).
 * ej_export_stats_json and ej_export_progress follow the
 * folder in work: from the moment the batch moves on to a folder they count
 * that folder's messages, from 0.
 */
EJ_EXPORT int ej_export_all_folders(const char *config_json);
EJ_EXPORT const char *ej_export_all_status_json(void);


/*
 * Restore: put an export directory's messages back into a folder of the
 * server the library is connected to (any account, any server), in the
 * background, optionally proving the result by exporting it again.
 *
 * ej_restore_start: config_json keys:
 *   "dir"           string, required: an export directory (manifest.jsonl
 *                   and the files it names; flags update lines count, the
 *                   last line about a UID giving its flags and file)
 *   "folder"        string, required: the target folder, the server's form
 *                   of its name (at most 1,024 bytes, no CR, LF or NUL)
 *   "create"        true/false (or a number): create the folder when the
 *                   server has none of that name; otherwise a missing
 *                   folder fails the restore
 *   "into_nonempty" true/false: allow a folder that already holds
 *                   messages; messages whose Message-ID and size
 *                   (RFC822.SIZE) are already there are then skipped and
 *                   counted. Without it such a folder is refused, unless
 *                   this restore resumes an earlier one into it.
 *   "verify"        true/false: after appending (or alone, when everything
 *                   was restored before), prove the round trip: the folder
 *                   is exported with the export job into a fresh private
 *                   directory under $TMPDIR (removed afterwards) and
 *                   compared with the archive, see "proof" below
 * Each message is read from its file inside dir (never through a link),
 * and its size and SHA-256 must be the manifest's; one that does not match
 * is not appended but counted as damaged, the run goes on and ends failed.
 * Messages go out as APPEND with their flags (\Seen, \Answered,
 * \Flagged, \Deleted, \Draft and keywords that are valid atoms; never
 * \Recent) and their internal date (when it is a valid date-time), several
 * a command with MULTIAPPEND, with non-synchronising literals under
 * LITERAL+ (LITERAL- for literals up to 4,096 bytes), and several commands
 * in flight; at most 32 MB of message bytes are held at a time.
 * The only file written in dir is restore.json (0600, replaced durably):
 * for each target (host, port, user, folder) its UIDVALIDITY, the archive
 * UIDs restored, and the folder's UIDNEXT before the commands in flight,
 * written after completed commands (at most about once a second) and at a
 * pause, a cancel and the end. A rerun into the same folder appends only
 * what is missing, also after a kill between the server's answer and the
 * checkpoint: it hashes the folder's messages from the recorded UIDNEXT on
 * and counts the archive's messages among them as restored. An entry
 * written while commands were in flight says so ("in_flight":true); a
 * rerun after such a run first watches the folder until its UIDNEXT has
 * not moved for 1.5 s (at most 15 s), since the server may still be
 * storing a message the killed run had sent whole. A changed
 * UIDVALIDITY voids the entry (the run starts over, with the rule for a
 * folder that holds messages).
 * Returns 0 when the worker started; -1 with "empty config",
 * "invalid restore config JSON", "config missing dir", "config missing
 * folder", "config key <key> must be true, false or a number", a folder
 * name refusal ("folder name holds a line break", ...), "restore already
 * running", "export running" (an export or batch holds the connection),
 * "not connected", "cannot open <dir>: <reason>", "archive <dir> is in use
 * by another restore", the manifest texts of ej_verify_dir, or "thread
 * create failed".
 *
 * While a restore runs the connection belongs to it: ej_connect,
 * ej_search, ej_fetch, ej_folders_json, ej_probe_folder, ej_export_start
 * and ej_export_all_folders fail with "restore running"; ej_disconnect
 * cancels the restore, waits for it to end, then logs out. During the
 * proof, the export functions (ej_export_status, ej_export_stats_json,
 * ...) show the proof's export, which plans the folder itself and leaves
 * the host's search result as it was. The functions below may be called
 * from any thread.
 */
EJ_EXPORT int ej_restore_start(const char *config_json);

/*
 * ej_restore_status: 0 idle, 1 running, 2 done, 3 paused (or stopped by a
 * cancel once the restore has ended), 4 failed, the reason in
 * ej_last_error(): "folder <f> does not exist on the server; restore with
 * "create" to make it", "folder <f> on the server already holds <n>
 * messages; restore into an empty folder, or allow it with
 * "into_nonempty"", "cannot create folder <f>: ...", "cannot read the
 * status of folder <f>: ...", "the server refused to append uid <n> to
 * <f>: <its words>" (a refusal that stops the sending), "the server
 * refused to append <n> messages to <f>; the first is uid <u>: <its
 * words>" (each refused alone; the others were appended), "restore uid
 * <n> failed: <the transport's text>",
 * "cannot write <dir>/restore.json: <reason>" (or "cannot sync ...",
 * "cannot rename into ..."), "cannot read manifest.jsonl in <dir>:
 * <reason>" (each message's line is read again when it is sent: the
 * manifest must not be cut or rewritten in place meanwhile), "<n> archived messages are damaged and not
 * restored; the first is uid <u> (<why>)" (why: "missing", "size differs",
 * "SHA-256 differs", "a symbolic link", ...), "proof: ..." when the proof
 * could not run, or "the round-trip proof found differences: <n>
 * differing, <n> missing, <n> extra" (extra messages count only without
 * "into_nonempty"). What was appended before a failure stays recorded.
 */
EJ_EXPORT int ej_restore_status(void);

/*
 * ej_restore_status_json: {"state":n,"total":n,"done":n,"skipped":n,
 * "damaged":n,"bytes":n,"speed_bps":n,"eta_s":n,"appended":n,
 * "phase":"append"|"proof","refused":n} and, once a proof ran,
 * "proof":{"restored":n,"identical":n,"differing":n,"missing":n,"extra":n,
 * "differences":[{"uid":n,"target_uid":n,"what":"flags","archive":[...],
 * "target":[...]}, {"uid":n,"target_uid":n,"what":"date","archive":"<date>",
 * "target":"<date>"}, {"uid":n,"target_uid":0,"what":"missing"},
 * {"uid":0,"target_uid":n,"what":"extra"}, ...]}.
 * total counts the archive's messages; done those the folder holds from
 * it (restored by this run or an earlier one); skipped those already there
 * under "into_nonempty"; damaged those whose file did not match; refused
 * those the server said NO to when each went alone (a MULTIAPPEND command
 * refused as a whole is sent again one message a command; a refusal that
 * names the folder or the account, such as [TRYCREATE], [OVERQUOTA] or
 * [NOPERM], and any BAD, stop the sending); appended
 * and bytes what this run appended; eta_s is 0 while unknown. The proof
 * pairs messages by SHA-256 (equal digests: the pairs that agree first);
 * a pair is identical when its flags are the same set (\Recent ignored;
 * not compared for an archive without flags) and its internal dates the
 * same instant (servers keep the instant, not always the zone). At most
 * 1,000 differences are listed; the counts are complete.
 */
EJ_EXPORT const char *ej_restore_status_json(void);

/* ej_restore_pause / ej_restore_resume / ej_restore_cancel: 0 when the
 * request was taken, -1 when no restore is in a state that allows it. A
 * pause or cancel takes effect once the commands in flight are answered;
 * the checkpoint is then written. During the proof they act on its
 * export. */
EJ_EXPORT int ej_restore_pause(void);
EJ_EXPORT int ej_restore_resume(void);
EJ_EXPORT int ej_restore_cancel(void);

/*
 * Verification and statistics of an export directory; no connection needed.
 *
 * ej_verify_dir: hash every file that dir/manifest.jsonl lists and compare
 * it with the recorded SHA-256. Only regular files inside dir are read, and
 * never through a link: a listed name that is absolute or steps up with ".."
 * counts as missing; a symbolic link in its place, a link on its way (a
 * linked directory), a FIFO, a device, a socket or a directory is corrupt,
 * with the reason in the entry. No call blocks on what it finds. A UID that
 * dir/resume.json lists under "completed" without a manifest line is
 * missing too (a resume.json that is absent, unreadable, not JSON or over
 * 64 MiB means no such check). Regular ".eml" files in dir and its direct
 * subdirectories, and in a Maildir (dir holds cur/, new/ and tmp/) every
 * regular file of cur/ and new/, that no manifest line names are
 * unlisted: reported, but not damage; names beginning with '.' and files
 * ending in ".tmp" are never reported. The manifest is read as a stream
 * (and each line again where it is needed): memory grows by a few tens of
 * bytes a listed message, whatever the lines hold; a line is held whole,
 * so one longer than 16 MiB is an error (no manifest the export writes has
 * one). Returns 0 when the manifest was read (whatever it found), -1
 * with "no dir", "no manifest.jsonl in <dir>", "manifest.jsonl in <dir> is
 * a symbolic link" (or "... is not a regular file"), or "cannot open" /
 * "cannot read manifest.jsonl in <dir>: <system's reason>" (or "...: line
 * <n> is longer than 16 MiB", or "...: it changed while it was read" when
 * it was cut or rewritten in place meanwhile).
 * ej_verify_report_json: {"ok":n,"missing":n,"corrupt":n,"total":n,
 * "files":[{"uid":n,"file":"...","status":"missing"|"corrupt"|"unlisted"},
 * ...],"unlisted":n} for the last verification; a corrupt entry for a file
 * that was not read adds "reason": "a symbolic link", "a link on its way",
 * "not a regular file" or the system's text. total is ok + missing +
 * corrupt. The manifest's problems come first in its order, then the
 * checkpoint's UIDs without a line (ascending, "file":""), then the
 * unlisted files (ascending by name; "uid" from a uid-N.eml name or the
 * export's Maildir name, else 0).
 * Entries that would not fit 2 MB, and any beyond the first few thousand,
 * are left out; the counters are always complete.
 * ej_archive_stats_json: {"messages":n,"bytes":n,"oldest":"YYYY-MM-DD",
 * "newest":"YYYY-MM-DD","linked":n,"flags_known":n,"flags_updates":n}
 * from dir/manifest.jsonl, opened like ej_verify_dir opens it; "" with the
 * same errors. flags_known counts the messages whose current flags are
 * known (from their own line or a later update line), flags_updates the
 * flags update lines. "linked" counts the
 * messages whose file (the last name a flags update gave it) has other
 * hard links (a batch with "dedup"); each listed file is looked at, opened
 * as ej_verify_dir opens it but not read. On a batch directory (no
 * manifest.jsonl of its own, and direct subdirectories, not links, not
 * beginning with '.', that have one): the totals over those folder
 * directories, then "folders":n, "stored_bytes":n (the sizes of distinct
 * files, by device and inode; a missing file counts as its own) and
 * "saved_bytes":n (bytes - stored_bytes). A directory with neither fails
 * with "no manifest.jsonl in <dir>".
 */
EJ_EXPORT int ej_verify_dir(const char *dir);
EJ_EXPORT const char *ej_verify_report_json(void);
EJ_EXPORT const char *ej_archive_stats_json(const char *dir);

#ifdef __cplusplus
}
#endif

#endif /* EJ_H */
