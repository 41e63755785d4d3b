#pragma once

// Windows' mandatory integrity rule, as its documentation describes it, for judging tokens on a
// system that does not apply it: Wine keeps no integrity levels (every token reports High, and
// setting a level is accepted and forgotten) and its access checks read no labels.
#include <windows.h>

#include <optional>

namespace corvane::testing::win32 {

// An object's mandatory label: the level's RID (SECURITY_MANDATORY_*_RID) and its policy
// (SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, _NO_READ_UP, _NO_EXECUTE_UP).
struct MandatoryLabel {
  DWORD level = 0;
  DWORD policy = 0;
};

// The rights each generic right stands for on a process object, as Windows maps them: writing
// covers what changes the process or acts inside it, reading covers its memory and full
// information, executing covers waiting on it and its limited information.
inline constexpr GENERIC_MAPPING kProcessRightsMapping = {
    STANDARD_RIGHTS_READ | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION,
    STANDARD_RIGHTS_WRITE | PROCESS_CREATE_PROCESS | PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION |
        PROCESS_VM_WRITE | PROCESS_DUP_HANDLE | PROCESS_SET_QUOTA | PROCESS_SET_INFORMATION |
        PROCESS_SUSPEND_RESUME,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, PROCESS_ALL_ACCESS};

inline constexpr GENERIC_MAPPING kFileRightsMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                                                       FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};

// The level (its RID) a mandatory label SID names, as in a token's integrity level or an object's
// label; nullopt for a SID without sub-authorities.
std::optional<DWORD> LevelOf(PSID label_sid);

// The label in a descriptor's system list; nullopt when it has none (or the list was not read).
std::optional<MandatoryLabel> LabelOf(PSECURITY_DESCRIPTOR descriptor);

// Which of `desired` a token at `token_level` may still be granted on an object with `label`,
// before its access list is consulted. An object without a label counts as Medium, closed to
// writing from below. A token at or above the object's level keeps every right; one below keeps
// only the rights of the generic kinds the label leaves open: the allowed set is built from those
// kinds, so a right that no generic right stands for is refused from below too (the strict
// reading, which never grants what Windows would refuse). The token is taken to hold the
// no-write-up policy every token has unless a holder of the trusted-computing-base privilege
// removed it.
ACCESS_MASK RightsLeftByLabel(DWORD token_level, const std::optional<MandatoryLabel>& label,
                              ACCESS_MASK desired, const GENERIC_MAPPING& mapping);

}  // namespace corvane::testing::win32
