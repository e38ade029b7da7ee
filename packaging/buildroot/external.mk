include $(sort $(wildcard $(BR2_EXTERNAL_NVR_UPDATE_PATH)/package/*/*.mk))
