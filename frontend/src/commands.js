// The back end's commands, each wrapped once: the name and the arguments it is sent. Every wrapper answers the
// command's value or rejects with its error (a plain sentence for this program's own commands).
import { invoke } from './bridge.js';

export const appStatus = () => invoke('app_status');
export const createVault = (deviceName, unlock) => invoke('create_vault', { deviceName, unlock });
export const joinVault = (deviceName, invite, unlock) => invoke('join_vault', { deviceName, invite, unlock });
export const restoreVault = (deviceName, restore, unlock) => invoke('restore_vault', { deviceName, restore, unlock });
export const unlock = (input) => invoke('unlock', { unlock: input });
export const lock = () => invoke('lock');

export const listFolders = () => invoke('list_folders');
export const listFiles = () => invoke('list_files');
export const searchDocuments = () => invoke('search_documents');
export const health = () => invoke('health');
export const createFolder = (name) => invoke('create_folder', { name });
export const preview = (id) => invoke('preview', { id });
export const importPaths = (paths, folderId, tags) => invoke('import_paths', { paths, folderId, tags });
export const openFile = (id) => invoke('open_file', { id });
export const exportFile = (id, destination) => invoke('export_file', { id, destination });

export const listDevices = () => invoke('list_devices');
export const startPairing = () => invoke('start_pairing');
export const waitForPairing = () => invoke('wait_for_pairing');
export const removeDevice = (id) => invoke('remove_device', { id });
export const makeRecoveryKit = (pin) => invoke('make_recovery_kit', { pin });

export const aiStatus = () => invoke('ai_status');
export const aiSettings = () => invoke('ai_settings');
export const aiDetectLocal = () => invoke('ai_detect_local');
export const aiForget = () => invoke('ai_forget');
export const aiSaveSettings = (settings) => invoke('ai_save_settings', { settings });
export const aiAsk = (question, excerpts) => invoke('ai_ask', { question, excerpts });
