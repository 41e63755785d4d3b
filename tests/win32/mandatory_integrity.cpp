/*
 * Reads an object's mandatory label from the system access list of its security descriptor and
 * applies the integrity rule to a requested access mask. LabelOf takes the first label entry and
 * uses LevelOf to read its level. RightsLeftByLabel compares that level with the token's level and
 * filters the expanded mask.
 */
#include "mandatory_integrity.h"

namespace corvane::testing::win32 {

std::optional<DWORD> LevelOf(PSID label_sid) {
  const UCHAR count = *GetSidSubAuthorityCount(label_sid);
  if (count == 0) return std::nullopt;
  // The level is the last sub-authority of the SID.
  return *GetSidSubAuthority(label_sid, count - 1);
}

std::optional<MandatoryLabel> LabelOf(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  if (!GetSecurityDescriptorSacl(descriptor, &present, &list, &defaulted) || !present ||
      list == nullptr) {
    return std::nullopt;
  }
  for (DWORD i = 0; i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) return std::nullopt;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(entry);
    const std::optional<DWORD> level = LevelOf(&label->SidStart);
    // A label whose SID has no sub-authorities ends the search, and later entries are not read.
    if (!level) return std::nullopt;
    return MandatoryLabel{*level, label->Mask};
  }
  return std::nullopt;
}

ACCESS_MASK RightsLeftByLabel(DWORD token_level, const std::optional<MandatoryLabel>& label,
                              ACCESS_MASK desired, const GENERIC_MAPPING& mapping) {
  const MandatoryLabel object = label.value_or(
      MandatoryLabel{SECURITY_MANDATORY_MEDIUM_RID, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP});
  // MapGenericMask takes a non-const mapping, so a copy is passed.
  GENERIC_MAPPING copy = mapping;
  ACCESS_MASK wanted = desired;
  MapGenericMask(&wanted, &copy);
  if (token_level >= object.level) return wanted;
  ACCESS_MASK open = 0;
  if ((object.policy & SYSTEM_MANDATORY_LABEL_NO_READ_UP) == 0) open |= mapping.GenericRead;
  if ((object.policy & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) == 0) open |= mapping.GenericWrite;
  if ((object.policy & SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP) == 0) open |= mapping.GenericExecute;
  // For example, take an unlabeled object and a Low token asking for PROCESS_VM_WRITE|SYNCHRONIZE.
  // The open kinds are read and execute, so only SYNCHRONIZE is kept.
  return wanted & open;
}

}  // namespace corvane::testing::win32
