/*
 * Builds one constant table that ties qualified type names to their meta-info traits and hands out
 * a view of it. During static initialization BuildRegistrations walks the name groups in a fixed
 * order and makes one entry per name: the name, a trait list with a single "Is" trait, and a
 * pointer to property traits or null. The property maps are separate constants of this file that
 * the entries merely point to. After that nothing here changes the table, so callers can read it
 * without copying.
 */
#include "plugin/serialize/meta_info_registry.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace Serialization {
namespace {

// Registration groups, each in the order its types are built.
constexpr const char* kArchiveProtectionGroup[] = {
    "AppBackup::ArchiveProtectionConfiguration",
};

// Everything here but the first name is in the ConfigurationManagement namespace. That first one,
// "Connectivity::Logon", is also the only name of this group for which PropertyTraitsOf has a map.
// "ConfigurationManagement::ArchiveProtectionConfiguration" has none, because the lookup compares
// the whole qualified name and knows just the AppBackup type of that ending.
constexpr const char* kConfigurationManagementGroup[] = {
    "Connectivity::Logon",
    "ConfigurationManagement::TraceConfiguration",
    "ConfigurationManagement::SnmpTraceConfiguration",
    "ConfigurationManagement::EventTraceConfiguration",
    "ConfigurationManagement::CommonNotifyConfiguration",
    "ConfigurationManagement::RebootSysinfoConfiguration",
    "ConfigurationManagement::ErrorConfiguration",
    "ConfigurationManagement::EmailNotifyConfiguration",
    "ConfigurationManagement::NotificationConfiguration",
    "ConfigurationManagement::DisasterRecoveryPlanConfiguration",
    "ConfigurationManagement::ArchiveProtectionConfiguration",
    "ConfigurationManagement::CompressionLevelConfiguration",
    "ConfigurationManagement::BackupErrorConfiguration",
    "ConfigurationManagement::FileSecurityConfiguration",
    "ConfigurationManagement::ArchiveFileSecurityConfiguration",
    "ConfigurationManagement::PriorityConfiguration",
    "ConfigurationManagement::SnapshotStorageConfiguration",
    "ConfigurationManagement::LvmSnapshotsConfiguration",
    "ConfigurationManagement::VolumeConfiguration",
    "ConfigurationManagement::IntermediateLocationConfiguration",
    "ConfigurationManagement::IncrementalBackupConfiguration",
    "ConfigurationManagement::ArchiveSplittingConfiguration",
    "ConfigurationManagement::MediaComponentsConfiguration",
    "ConfigurationManagement::FtpConnectionConfiguration",
    "ConfigurationManagement::EjectingRules",
    "ConfigurationManagement::AdditionalBackupConfiguration",
    "ConfigurationManagement::AdditionalRestoreConfiguration",
    "ConfigurationManagement::VMPowerManagementConfiguration",
    "ConfigurationManagement::SpeedConfiguration",
    "ConfigurationManagement::CommandConfiguration",
    "ConfigurationManagement::PrePostCommandConfiguration",
    "ConfigurationManagement::FileLevelBackupSnapshotConfiguration",
    "ConfigurationManagement::SchedulerTaskStartConditions",
    "ConfigurationManagement::SchedulerTaskFailureHandling",
    "ConfigurationManagement::ExclusionsInfo",
    "ConfigurationManagement::InitialSeedingConfiguration",
    "ConfigurationManagement::ProxyServerConfiguration",
    "ConfigurationManagement::GeneralOnlineBackupConfiguration",
    "ConfigurationManagement::OnlineBackupConfiguration",
    "ConfigurationManagement::SimultaneousBackupsConfiguration",
    "ConfigurationManagement::BackupCatalogingConfiguration",
    "ConfigurationManagement::ForensicConfiguration",
    "ConfigurationManagement::OneClickRecoveryConfiguration",
    "ConfigurationManagement::DiskBackupConfiguration",
    "ConfigurationManagement::VMSnapshotConfiguration",
    "ConfigurationManagement::VMBackupConfiguration",
    "ConfigurationManagement::SornBackupConfiguration",
    "ConfigurationManagement::NoBackupForXDaysAlert",
    "ConfigurationManagement::AlertsConfiguration",
    "ConfigurationManagement::TapeDevice",
    "ConfigurationManagement::MultistreamingOptions",
    "ConfigurationManagement::MultiplexingOptions",
    "ConfigurationManagement::TapeBackupConfiguration",
    "ConfigurationManagement::SchedulingConfiguration",
    "ConfigurationManagement::TaskExecutionWindowConfiguration",
    "ConfigurationManagement::TaskExecutionWindowPreset",
    "ConfigurationManagement::TaskExecutionWindowTimetableItem",
    "ConfigurationManagement::TaskExecutionWindowConfigurationEx",
    "ConfigurationManagement::CdpConfiguration",
    "ConfigurationManagement::BackupConfiguration",
    "ConfigurationManagement::DiskRestoreConfiguration",
    "ConfigurationManagement::FileRestoreConfiguration",
    "ConfigurationManagement::RestoreConfiguration",
    "ConfigurationManagement::BehaviorConfiguration",
    "ConfigurationManagement::ProtectionConfiguration",
    "ConfigurationManagement::RetentionsConfiguration",
    "ConfigurationManagement::GeneralProtectionConfiguration",
    "ConfigurationManagement::GeneralConfiguration",
    "ConfigurationManagement::SyncConfiguration",
    "ConfigurationManagement::WolProxyConfiguration",
    "ConfigurationManagement::CustomerExperienceConfiguration",
    "ConfigurationManagement::CentralizedConfiguration",
    "ConfigurationManagement::MachineManagementConfiguration",
    "ConfigurationManagement::SimultaneousBackupsLimitsConfiguration",
    "ConfigurationManagement::ManagedMachineConfiguration",
    "ConfigurationManagement::StorageServerConfiguration",
    "ConfigurationManagement::OvraReportingConfiguration",
    "ConfigurationManagement::OvraConfiguration",
    "ConfigurationManagement::ApplianceDeploymentParams",
    "ConfigurationManagement::InstanceBinding",
    "ConfigurationManagement::ApplianceBindingParams",
    "ConfigurationManagement::ApplianceDeploymentConfiguration",
    "ConfigurationManagement::ApplianceBindingConfiguration",
    "ConfigurationManagement::VMwareEsxConfiguration",
    "ConfigurationManagement::VMwareEsxRegistry",
    "ConfigurationManagement::VMCentralizedConfiguration",
    "ConfigurationManagement::VMConfiguration",
    "ConfigurationManagement::HciConfiguration",
    "ConfigurationManagement::HciRegistry",
    "ConfigurationManagement::HciVmConfiguration",
    "ConfigurationManagement::ScaleConfiguration",
    "ConfigurationManagement::ScaleRegistry",
    "ConfigurationManagement::ScaleVmConfiguration",
    "ConfigurationManagement::OVirtConfiguration",
    "ConfigurationManagement::OVirtRegistry",
    "ConfigurationManagement::OVirtVmConfiguration",
    "ConfigurationManagement::VeilConfiguration",
    "ConfigurationManagement::VeilRegistry",
    "ConfigurationManagement::VeilVmConfiguration",
    "ConfigurationManagement::NutanixConfiguration",
    "ConfigurationManagement::NutanixRegistry",
    "ConfigurationManagement::NutanixVmConfiguration",
    "ConfigurationManagement::MorpheusConfiguration",
    "ConfigurationManagement::MorpheusRegistry",
    "ConfigurationManagement::MorpheusVmConfiguration",
    "ConfigurationManagement::RetentionLimit",
    "ConfigurationManagement::NoCleanupRetentionRules",
    "ConfigurationManagement::SimpleCleanupRetentionRules",
    "ConfigurationManagement::GfsRetentionRules",
    "ConfigurationManagement::RetentionRulesConfiguration",
    "ConfigurationManagement::AcceptedAlertsCleanup",
    "ConfigurationManagement::InactiveAlertsAcceptance",
    "ConfigurationManagement::AlertCleanupRules",
    "ConfigurationManagement::ImmediateAlertsNotification",
    "ConfigurationManagement::AlertsReportNotification",
    "ConfigurationManagement::AlertEmailNotification",
    "ConfigurationManagement::AlertTimeBasedOption",
    "ConfigurationManagement::AlertConfiguration",
    "ConfigurationManagement::InactivitySettings",
    "ConfigurationManagement::ReplicationConfiguration",
    "ConfigurationManagement::DiskManagementConfiguration",
    "ConfigurationManagement::MirlConfiguration",
    "ConfigurationManagement::ConfigurationSavedEventData",
    "ConfigurationManagement::ActivityRetentionConfiguration",
    "ConfigurationManagement::CatalogConfiguration",
    "ConfigurationManagement::RestoreWarning",
};

// A name added to a group needs no count kept in step, since the array length is deduced and the
// span in BuildRegistrations takes it from the array. Its place in the list is its place in the
// table, and a name listed twice would be registered twice. No type of this group has property
// traits.
constexpr const char* kSchedulingGroup[] = {
    "ScheduleManagement::TimeOfDay",
    "ScheduleManagement::Date",
    "ScheduleManagement::RepeatDuringDay",
    "ScheduleManagement::DailyCalendar",
    "ScheduleManagement::WeeklyCalendar",
    "ScheduleManagement::MonthlyDate",
    "ScheduleManagement::MonthlyDayOfWeek",
    "ScheduleManagement::MonthlyPeriodicDatePeriodic",
    "ScheduleManagement::MonthlyPeriodicDateMask",
    "ScheduleManagement::MonthlyPeriodicDayOfWeek",
    "ScheduleManagement::MonthlyMaskDatePeriodic",
    "ScheduleManagement::LogonAlarm",
    "ScheduleManagement::LogoffAlarm",
    "ScheduleManagement::TimeDistributionParameters",
    "ScheduleManagement::TimeAlarm",
    "ScheduleManagement::StartupAlarm",
    "ScheduleManagement::ShutdownAlarm",
    "ScheduleManagement::RebootAlarm",
    "ScheduleManagement::PowerOffAlarm",
    "ScheduleManagement::SpaceChangeAlarm",
    "ScheduleManagement::TimeSinceTaskFinishedAlarm",
    "ScheduleManagement::TimeSinceLastPolicyBackupAlarm",
    "ScheduleManagement::OnceAlarm",
    "ScheduleManagement::DeviceChangedAlarm",
    "ScheduleManagement::ApplicationInstallAlarm",
    "ScheduleManagement::EventLogMessageAlarm",
    "ScheduleManagement::CustomAlarm",
    "ScheduleManagement::OnceADayCondition",
    "ScheduleManagement::AllUsersIdleCondition",
    "ScheduleManagement::DestinationAvailableCondition",
    "ScheduleManagement::TimeIntervalCondition",
    "ScheduleManagement::AllLoggedOffCondition",
    "ScheduleManagement::TimeSinceLastPolicyBackupCondition",
    "ScheduleManagement::OnceInLifeCondition",
    "ScheduleManagement::PowerCablePluggedInCondition",
    "ScheduleManagement::NotOnMeteredConnectionCondition",
    "ScheduleManagement::NotOnBannedWiFiCondition",
    "ScheduleManagement::OnAllowedWiFiCondition",
    "ScheduleManagement::BatteryLevelEnoughCondition",
    "ScheduleManagement::DevicePresentCondition",
    "ScheduleManagement::OnlineCondition",
    "ScheduleManagement::IPRangesMatchedCondition",
    "ScheduleManagement::Schedule",
    "ScheduleManagement::Capabilities",
};

// A new group like this one takes effect only once it is also listed in the loop of
// BuildRegistrations.
constexpr const char* kTimeGroup[] = {
    "Common::TimePeriod",
    "Common::TimeInterval",
};

// "AccessManagement::Logon" is a different type from "Connectivity::Logon" as far as the lookup
// goes, so its entry carries null property traits.
constexpr const char* kCredentialsGroup[] = {
    "Common::Credentials",
    "AccessManagement::Logon",
};

// Each call allocates a list of its own, so adding a trait to one type's list could not show up in
// another's.
TraitList MakeTraitList(const MetaInfoTrait& trait) {
  auto list = std::make_shared<std::vector<MetaInfoTrait>>();
  list->push_back(trait);
  return list;
}

// Gives every listed property a list holding one "Obscured" trait. Unlike the "Is" trait of a
// type, whose "StringValue" is the type name, this one is marked "NilValue". The names passed in
// should be string literals, as they are below, because those outlive any map that keeps just the
// pointer.
PropertyTraitMap MakeObscuredProperties(std::initializer_list<const char*> properties) {
  PropertyTraitMap map;
  for (const char* property : properties) {
    // Indexing creates the entry when the property is new. The reference then lets the fresh list
    // be stored and filled without a second lookup.
    TraitList& list = map[property];
    // A new entry starts without a list, so one has to be assigned before the push_back. A
    // property named twice would get its list replaced and still end up with a single trait.
    list = std::make_shared<std::vector<MetaInfoTrait>>();
    list->push_back({"Obscured", "NilValue", ""});
  }
  return map;
}

// These maps are at namespace scope because the table stores their addresses. They stand above
// kRegistrations, so they are initialized before it and destroyed after it, and an entry never
// outlives the map it points to.
const PropertyTraitMap kArchiveProtectionProperties = MakeObscuredProperties({"Password"});
const PropertyTraitMap kLogonProperties = MakeObscuredProperties({"User", "Password"});

// Finds the property traits by the text of the name, since equal string literals need not share an
// address. Null is the normal answer and means that the type has no property traits, so users of
// an entry must test for it. A further type with such traits needs its map above and a comparison
// here.
const PropertyTraitMap* PropertyTraitsOf(const char* qualified_name) {
  if (std::strcmp(qualified_name, "AppBackup::ArchiveProtectionConfiguration") == 0) {
    return &kArchiveProtectionProperties;
  }
  if (std::strcmp(qualified_name, "Connectivity::Logon") == 0) return &kLogonProperties;
  return nullptr;
}

// Two entries as examples: "Connectivity::Logon" gets an "Is" trait with that same text and a
// pointer to kLogonProperties, while "ScheduleManagement::Date" gets its own "Is" trait and null.
std::vector<TypeRegistration> BuildRegistrations() {
  std::vector<TypeRegistration> registrations;
  // The groups are arrays of different lengths and therefore of different types; as spans they fit
  // in one braced list. The order here is the order of the table: index 0 is
  // "AppBackup::ArchiveProtectionConfiguration", index 1 is "Connectivity::Logon", and the last
  // entry is "AccessManagement::Logon".
  for (std::span<const char* const> group :
       {std::span<const char* const>(kArchiveProtectionGroup),
        std::span<const char* const>(kConfigurationManagementGroup),
        std::span<const char* const>(kSchedulingGroup), std::span<const char* const>(kTimeGroup),
        std::span<const char* const>(kCredentialsGroup)}) {
    for (const char* name : group) {
      // The same pointer serves as the entry's name and as the value of its "Is" trait, so the two
      // cannot drift apart.
      registrations.push_back(
          {name, MakeTraitList({"Is", "StringValue", name}), PropertyTraitsOf(name)});
    }
  }
  return registrations;
}

// Filled once during the static initialization of this file, and constant from then on, so the
// elements keep their addresses. Static initializers elsewhere have no fixed order relative to
// this one and should not depend on the table.
const std::vector<TypeRegistration> kRegistrations = BuildRegistrations();

}  // namespace

// Orders keys by their text and not by their address, so two pointers to equal text count as the
// same key: neither is less than the other. "Password" sorts before "User" because 'P' is 0x50 and
// 'U' is 0x55. Both arguments must be non-null, zero-terminated strings.
bool TraitKeyLess::operator()(const char* a, const char* b) const {
  return std::strcmp(a, b) < 0;  // strcmp compares as unsigned char
}

// The span refers to the static table and owns nothing. It stays valid until static objects are
// destroyed at exit, and every call gives a view of the same entries in the same order.
std::span<const TypeRegistration> GetMetaInfoRegistrations() { return kRegistrations; }

}  // namespace Serialization
