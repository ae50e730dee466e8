import { uiBridge } from "./bridge";

export type InsertMode = "Paste" | "Type";
export type SttMode = "local" | "cloud";

export interface CoreSettings {
  model_id: string;
  language: string;
  insert_mode: InsertMode;
  history_enabled: boolean;
  stt_mode: SttMode;
  cloud_stt_provider: string;
  enhance_enabled: boolean;
  enhance_provider: string;
  launch_at_login: boolean;
  mic_device: string | null;
  hotkey: string;
}

export interface ModelInfo {
  id: string;
  display_name: string;
  file_name: string;
  size_mb: number;
  min_ram_gb: number;
  sha256: string;
}

export interface HistoryEntry {
  id: number;
  text: string;
  engine: string;
  audio_secs: number;
  created_at: number;
}

export interface DownloadProgress {
  model_id: string;
  downloaded: number;
  total: number;
}

export type Phase = "idle" | "recording" | "transcribing" | "enhancing" | "inserting" | "error";

const call = uiBridge.invoke;

export const api = {
  buildVersion: () => call<string>("build_version"),
  getSettings: () => call<CoreSettings>("get_settings"),
  setSettings: (settings: CoreSettings) => call<null>("set_settings", { settings }),
  setHotkey: (hotkey: string) => call<null>("set_hotkey", { hotkey }),
  listModels: () => call<ModelInfo[]>("list_models"),
  historyList: (limit = 100) => call<HistoryEntry[]>("history_list", { limit }),
  historyDelete: (id: number) => call<null>("history_delete", { id }),
  historyClear: () => call<null>("history_clear"),
  setApiKey: (provider: string, key: string) => call<null>("set_api_key", { provider, key }),
  hasApiKey: (provider: string) => call<boolean>("has_api_key", { provider }),
  deleteApiKey: (provider: string) => call<null>("delete_api_key", { provider }),
  modelReady: () => call<boolean>("model_ready"),
  modelDownloaded: (modelId: string) => call<boolean>("model_downloaded", { modelId }),
  downloadModel: (modelId: string) => call<null>("download_model", { modelId }),
  requestMicPermission: () => call<boolean>("request_mic_permission"),
  accessibilityGranted: () => call<boolean>("accessibility_granted"),
  openAccessibilitySettings: () => call<null>("open_accessibility_settings"),
  listMicrophones: () => call<string[]>("list_microphones"),
  startMicTest: (device: string | null) => call<null>("start_mic_test", { device }),
  stopMicTest: () => call<null>("stop_mic_test"),
};
