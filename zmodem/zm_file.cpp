// Received-file handling: which offers are taken, where their data goes, and how they are closed.
#include "zmodem/zm_file.h"

#include <cstring>

#include "checks/file_info.h"
#include "kernel/kernel.h"
#include "platform/dos/dos.h"
#include "serial/port.h"
#include "zmodem/zm_context.h"
#include "zmodem/zm_frame.h"

namespace {

constexpr uint8_t CONVERT_BINARY = 1;
constexpr uint8_t CONVERT_TEXT = 2;
constexpr uint8_t CONVERT_RESUME = 3;
constexpr uint8_t SKIP_IF_ABSENT = 0x80;
constexpr uint8_t SUB = 0x1A;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

// The local file of the offered name, as the existence test found it.
struct LocalFile {
    bool exists;
    uint32_t size;
    uint32_t stamp; // DOS date * 65536 + DOS time
};

enum class Lookup { found, absent, unknown, not_plain };

// Exact test: a received name is never a pattern, so '*' and '?' in it are plain characters, and
// it resolves to the file that open and create would use. The entry is judged as it is: a link,
// a directory, a device or a file with another name is never written through (not_plain).
Lookup look_up(const char* path, LocalFile* local) {
    local->exists = false;
    local->size = 0;
    local->stamp = 0;
    DosFindRecord found;
    zm_lock();
    int kind = dos_entry_kind(path);
    zm_unlock();
    if (kind == DOS_ENTRY_OTHER) return Lookup::not_plain;
    if (kind == DOS_ENTRY_NONE) return Lookup::absent;
    if (kind < 0) return Lookup::unknown;
    zm_lock();
    DosFindRecord* kept = dos_get_dta();
    dos_set_dta(&found);
    int result = dos_find_exact(path, 0);
    dos_set_dta(kept);
    zm_unlock();
    if (result == -DOS_ENOFILE || result == -DOS_ENOPATH) return Lookup::absent;
    // A file whose length does not fit the 32-bit positions cannot be compared or resumed.
    if (result < 0 || found.size_high != 0) return Lookup::unknown;
    local->exists = true;
    local->size = found.size;
    local->stamp = (static_cast<uint32_t>(found.date) << 16) | found.time;
    return Lookup::found;
}

void report_refusal(ZmCall& call) {
    zm_report(call, ZM_MSG_SKIPPING);
}

void report_disk_error(ZmCall& call) {
    zm_report(call, ZM_MSG_DISK_ERROR);
    report_refusal(call);
}

// The offer carried no usable name: show what was offered (control bytes as '?') after the prefix,
// for the operator only; nothing on disk is named by it.
void report_unusable_name(ZmodemContext& z) {
    const char* offered = reinterpret_cast<const char*>(z.call.transfer_buffer);
    size_t length = z.frame.rx_data_count;
    const void* nul = std::memchr(offered, 0, length);
    if (nul) length = static_cast<size_t>(static_cast<const char*>(nul) - offered);
    size_t at = z.call.prefix_end;
    for (size_t i = 0; i < length && at + 1 < ZM_PATH_SIZE; ++i) {
        unsigned char ch = static_cast<unsigned char>(offered[i]);
        z.call.path[at++] = (ch < 0x20 || ch == 0x7F) ? '?' : static_cast<char>(ch);
    }
    z.call.path[at] = '\0';
    zm_report_text(z.call, z.call.path);
    report_refusal(z.call);
}

// The CRC test of management option 2. Returns 1 to take the file, 0 to refuse it, -1 when the
// local file could not be read.
int crc_test(ZmodemContext& z) {
    z.frame.tx_header[0] = z.frame.tx_header[1] = z.frame.tx_header[2] = z.frame.tx_header[3] = 0;
    zm_send_hex_header(z.frame, ZCRC);

    zm_lock();
    int handle = dos_open(z.call.path, DOS_OPEN_READ | DOS_SHARE_DENY_NONE);
    zm_unlock();
    if (handle < 0) return -1;
    // zm_file_crc32 reads file_handle; lend it the read handle and close that one whatever happens.
    uint16_t kept = z.call.file_handle;
    z.call.file_handle = static_cast<uint16_t>(handle);
    uint32_t local_crc = 0;
    bool ok = zm_file_crc32(z, &local_crc);
    z.call.file_handle = kept;
    zm_lock();
    dos_close(handle);
    zm_unlock();
    if (!ok) return -1;

    int16_t answer = zm_get_header(z);
    if (answer == ZCRC) return z.frame.rx_position == local_crc ? 0 : 1;
    // A sender that cancelled or vanished is no reason to empty the local file.
    if (answer == ZCAN || answer == ZM_CARRIER) return 0;
    if (answer == ZFILE) zm_read_data(z, ZM_RX_DATA_MAX, z.call.transfer_buffer);
    return 1;
}

uint32_t offered_stamp(const ZmodemContext& z) {
    return (static_cast<uint32_t>(z.receive.in_date) << 16) | z.receive.in_time;
}

// A local file shorter than the offer that bears the offer's own stamp is what an earlier
// reception of this very file left when it broke: the stamp is given at create and kept while
// the file is written. Such remains are finished whatever the management option says.
bool remains_of_offer(const ZmodemContext& z, const LocalFile& local) {
    return offered_stamp(z) != 0 && local.stamp == offered_stamp(z) &&
           local.size < z.receive.in_length;
}

// Puts the offered stamp back on the open file: every write moves it to the time of the write.
void keep_offered_stamp(ZmodemContext& z) {
    if (offered_stamp(z) == 0 || z.call.file_handle == ZM_FILE_NONE) return;
    zm_lock();
    z.receive.stamp_kept =
        dos_set_file_time(z.call.file_handle, z.receive.in_time, z.receive.in_date) == 0;
    zm_unlock();
}

// Decision of the management option for an existing file: 1 take, 0 refuse, -1 local read error.
int decide_existing(ZmodemContext& z, const LocalFile& local, uint8_t option, bool* open_branch) {
    uint32_t offered = (static_cast<uint32_t>(z.receive.in_date) << 16) | z.receive.in_time;
    bool differs = local.stamp != offered || local.size != z.receive.in_length;
    switch (option) {
    case 1: // newer or longer
        return local.stamp < offered || local.size < z.receive.in_length;
    case 2: // CRC
        return differs ? 1 : crc_test(z);
    case 3: // append
        z.options.receive_offset = 0;
        z.receive.append_offset = local.size;
        *open_branch = true;
        return 1;
    case 5: // differs
        return differs;
    case 6: // protect
        return 0;
    case 7: // newer
        return local.stamp < offered;
    default: // 0 none, 4 replace
        return 1;
    }
}

int32_t write_locked(uint16_t handle, const void* data, uint32_t count) {
    zm_lock();
    int32_t written = dos_write(handle, data, count);
    zm_unlock();
    return written;
}

bool write_checked(ZmodemContext& z, const uint8_t* data, uint32_t count) {
    if (count == 0) return true;
    z.receive.stamp_kept = 0;
    int32_t written = write_locked(z.call.file_handle, data, count);
    if (written < 0) {
        zm_report(z.call, ZM_MSG_IO_ERROR);
        return false;
    }
    if (static_cast<uint32_t>(written) < count) {
        zm_report(z.call, ZM_MSG_DISK_FULL);
        return false;
    }
    keep_offered_stamp(z);
    return true;
}

// The file's next bytes: gathered in write_behind when the call has it, else (and for a sparse
// file, whose writes each follow a seek) written at once.
bool put_received(ZmodemContext& z, const uint8_t* data, uint32_t count) {
    if (z.call.write_behind == nullptr || z.receive.in_sparse) return write_checked(z, data, count);
    if (z.call.write_behind_count + count > ZM_WRITE_BEHIND) {
        if (!zm_flush_received(z)) return false;
        if (count > ZM_WRITE_BEHIND) return write_checked(z, data, count);
    }
    std::memcpy(z.call.write_behind + z.call.write_behind_count, data, count);
    z.call.write_behind_count = static_cast<uint16_t>(z.call.write_behind_count + count);
    return true;
}

} // namespace

bool zm_open_received(ZmodemContext& z) {
    z.receive.local_use = ZM_LOCAL_NEW;
    z.receive.local_at = 0;
    zm_report(z.call, ZM_MSG_NEW_LINE);

    // The offer is taken only as far as it arrived (the buffer has room for the NUL).
    z.call.transfer_buffer[z.frame.rx_data_count] = 0;
    FileInfoRecord info;
    file_info_parse(port_number(), reinterpret_cast<const char*>(z.call.transfer_buffer),
                    z.frame.rx_data_count, &info);
    z.receive.in_length = info.size;
    z.receive.in_time = info.dos_time;
    z.receive.in_date = info.dos_date;
    std::memcpy(z.receive.in_name, info.base_name, sizeof z.receive.in_name);
    z.receive.in_name[sizeof z.receive.in_name - 1] = '\0';

    if (z.receive.new_batch) {
        z.receive.new_batch = 0;
        zm_report_totals(z.call);
    }

    // Only a plain name in the receive directory is ever written; anything else is refused.
    size_t name_length = std::strlen(z.receive.in_name);
    if (name_length == 0 || z.call.prefix_end + name_length + 1 > ZM_PATH_SIZE) {
        report_unusable_name(z);
        return false;
    }
    std::memcpy(z.call.path + z.call.prefix_end, z.receive.in_name, name_length + 1);
    zm_report_text(z.call, z.call.path);
    // Positions on the line are 32 bits; a file that does not fit them cannot be received whole.
    if (info.size_overflow) {
        report_refusal(z.call);
        return false;
    }

    LocalFile local;
    Lookup found = look_up(z.call.path, &local);
    // An entry that is not a plain file of its own is never written through: the offer is refused
    // as one that cannot be created, as a directory of that name always was.
    if (found == Lookup::not_plain) {
        report_disk_error(z.call);
        return false;
    }
    if (found == Lookup::unknown) {
        // Something of that name is there but cannot be judged: never overwrite it blindly.
        report_disk_error(z.call);
        return false;
    }
    if (!local.exists) z.options.receive_offset = 0;
    z.receive.append_offset = 0;

    if (z.receive.in_conversion != CONVERT_BINARY) {
        uint8_t local_conversion = static_cast<uint8_t>(z.options.conversion);
        if (local_conversion) z.receive.in_conversion = local_conversion;
        if (z.receive.in_conversion == CONVERT_TEXT) {
            z.options.receive_offset = 0;
        } else {
            if (z.receive.in_conversion == CONVERT_RESUME && local.exists &&
                z.options.receive_offset == 0)
                z.options.receive_offset = local.size;
            z.receive.in_conversion = CONVERT_BINARY;
        }
    }

    uint8_t m = static_cast<uint8_t>(z.options.management);
    if (static_cast<uint8_t>(z.options.skip_if_absent))
        m |= SKIP_IF_ABSENT;
    else if (m == 0)
        m = z.receive.in_management;
    if ((m & SKIP_IF_ABSENT) && !local.exists) {
        report_refusal(z.call);
        return false;
    }

    bool open_branch = false;
    if (local.exists && remains_of_offer(z, local)) {
        // A resume offer continues at the remains' length; any other offer starts again at 0.
        if (z.options.receive_offset != local.size) z.options.receive_offset = 0;
        if (z.options.receive_offset != 0 || z.receive.in_sparse != 0) open_branch = true;
    } else if (local.exists) {
        int take = decide_existing(z, local, m & 7, &open_branch);
        if (take < 0) {
            report_disk_error(z.call);
            return false;
        }
        if (!take) {
            z.receive.local_use = ZM_LOCAL_KEPT;
            report_refusal(z.call);
            return false;
        }
        if (z.options.receive_offset != 0 || z.receive.in_sparse != 0) open_branch = true;
    }

    zm_lock();
    int handle = open_branch ? dos_open_received(z.call.path, DOS_OPEN_READWRITE)
                             : dos_create_received(z.call.path, 0);
    zm_unlock();
    if (handle < 0) {
        report_disk_error(z.call);
        return false;
    }
    z.call.file_handle = static_cast<uint16_t>(handle);
    z.receive.stamp_kept = 0;
    // From the start the file says which offer it belongs to, even if the reception is killed.
    if (!open_branch) keep_offered_stamp(z);
    uint32_t start = z.options.receive_offset + z.receive.append_offset;
    if (local.exists) {
        z.receive.local_use = z.receive.append_offset != 0    ? ZM_LOCAL_APPENDED
                              : z.options.receive_offset != 0 ? ZM_LOCAL_RESUMED
                                                              : ZM_LOCAL_REPLACED;
        z.receive.local_at = start;
    }
    // A file just opened is at its start already.
    int64_t at = 0;
    if (start != 0) {
        zm_lock();
        at = dos_seek(handle, start, DOS_SEEK_SET);
        zm_unlock();
    }
    if (at != static_cast<int64_t>(start)) {
        // Refused files never stay open.
        zm_close_received_plain(z);
        report_disk_error(z.call);
        return false;
    }

    char announcement[2 + ZM_ESTIMATE_MAX + 1] = "  ";
    zm_append_estimate(z.receive.in_length, announcement);
    zm_report_text(z.call, announcement);
    return true;
}

bool zm_write_received(ZmodemContext& z) {
    if (z.receive.in_sparse) {
        // Every subpacket goes to its own place: nothing is gathered across the seeks.
        if (!zm_flush_received(z)) return false;
        uint32_t at = z.receive.rx_file_position + z.receive.append_offset;
        zm_lock();
        int64_t moved = dos_seek(z.call.file_handle, at, DOS_SEEK_SET);
        zm_unlock();
        if (moved != static_cast<int64_t>(at)) {
            zm_report(z.call, ZM_MSG_IO_ERROR);
            return false;
        }
    }
    const uint8_t* data = z.call.transfer_buffer;
    uint16_t count = z.frame.rx_data_count;
    if (z.receive.in_conversion != CONVERT_TEXT) return put_received(z, data, count);

    if (z.receive.text_ended) return true;
    // Each input byte becomes at most two output bytes.
    uint8_t out[2 * ZM_RX_DATA_MAX];
    uint32_t n = 0;
    uint8_t last = z.receive.last_written;
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t b = data[i];
        if (b == SUB) {
            z.receive.text_ended = 1;
            break;
        }
        if (b == LF) {
            if (last != CR) out[n++] = CR;
        } else if (last == CR) {
            out[n++] = LF;
        }
        out[n++] = b;
        last = b;
    }
    z.receive.last_written = last;
    return put_received(z, out, n);
}

bool zm_flush_received(ZmodemContext& z) {
    uint32_t n = z.call.write_behind_count;
    z.call.write_behind_count = 0;
    if (n == 0 || z.call.file_handle == ZM_FILE_NONE) return true;
    return write_checked(z, z.call.write_behind, n);
}

void zm_flush_received_at_exit() {
    for (uint8_t i = 0; i < ZM_CONTEXTS; ++i) {
        ZmodemContext& z = *zm_context_at(i);
        uint16_t n = z.call.write_behind_count;
        z.call.write_behind_count = 0;
        if (n != 0 && z.call.write_behind != nullptr && z.call.file_handle != ZM_FILE_NONE) {
            dos_write(z.call.file_handle, z.call.write_behind, n);
            if (offered_stamp(z) != 0)
                dos_set_file_time(z.call.file_handle, z.receive.in_time, z.receive.in_date);
        }
    }
}

void zm_close_received(ZmodemContext& z) {
    if (z.call.file_handle == ZM_FILE_NONE) return;
    zm_flush_received(z);
    if (offered_stamp(z) != 0 && !z.receive.stamp_kept) {
        zm_lock();
        dos_set_file_time(z.call.file_handle, z.receive.in_time, z.receive.in_date);
        zm_unlock();
    }
    zm_close_received_plain(z);
}

void zm_close_received_plain(ZmodemContext& z) {
    if (z.call.file_handle == ZM_FILE_NONE) return;
    zm_flush_received(z);
    zm_lock();
    dos_close(z.call.file_handle);
    zm_unlock();
    z.call.file_handle = ZM_FILE_NONE;
}

bool zm_sparse_position_allowed(const ZmodemContext& z, uint32_t position) {
    return z.receive.in_length != 0 && position <= z.receive.in_length;
}

bool zm_data_in_bounds(const ZmodemContext& z) {
    uint64_t end = uint64_t{z.receive.rx_file_position} + z.frame.rx_data_count;
    if (z.receive.in_sparse && z.receive.in_length != 0 && end > z.receive.in_length) return false;
    return end + z.receive.append_offset <= UINT32_MAX;
}
