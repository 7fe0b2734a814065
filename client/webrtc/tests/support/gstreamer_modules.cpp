/*
 * Asks the GStreamer registry which plugin files are in use or could come into use. Both public
 * functions initialise GStreamer first, since the registry is filled by that. They only read
 * registry entries and create no element, so asking does not itself load a plugin.
 */
#include "gstreamer_modules.hpp"

#include "gst_ref.hpp"
#include "gst_runtime.hpp"

namespace lumaris::webrtc::testing {
namespace {

// The automatic audio sink tries, in rank order, every audio sink of at least marginal rank
// until one opens.
constexpr const char* kAutomaticAudioSink = "autoaudiosink";

// Gives an empty string when the feature has no plugin. The lookup returns a reference of its own,
// which gst::Ref holds for the length of the call.
std::string pluginFileOf(GstPluginFeature* feature) {
    gst::Ref<GstPlugin> plugin(gst_plugin_feature_get_plugin(feature));
    return plugin ? gst::toString(gst_plugin_get_filename(plugin.get())) : std::string();
}

}  // namespace

std::vector<std::string> loadedPluginFiles() {
    ensureGstreamer();
    std::vector<std::string> files;
    GList* plugins = gst_registry_get_plugin_list(gst_registry_get());
    for (GList* item = plugins; item != nullptr; item = item->next) {
        auto* plugin = GST_PLUGIN(item->data);
        // Plugins built into a library have no file of their own.
        const gchar* file = gst_plugin_get_filename(plugin);
        // The registry also lists plugins it knows merely from its cache, hence the check for
        // loaded ones.
        if (file != nullptr && gst_plugin_is_loaded(plugin)) files.emplace_back(file);
    }
    gst_plugin_list_free(plugins);
    return files;
}

std::vector<std::string> audioOutputPluginFiles(const std::string& factory) {
    ensureGstreamer();
    std::vector<std::string> files;
    gst::Ref<GstElementFactory> output(gst_element_factory_find(factory.c_str()));
    // An unknown factory gives an empty list rather than an error.
    if (!output) return files;
    files.push_back(pluginFileOf(GST_PLUGIN_FEATURE(output.get())));
    if (factory != kAutomaticAudioSink) return files;
    GList* sinks = gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_SINK | GST_ELEMENT_FACTORY_TYPE_MEDIA_AUDIO, GST_RANK_MARGINAL);
    for (GList* item = sinks; item != nullptr; item = item->next) {
        std::string file = pluginFileOf(GST_PLUGIN_FEATURE(item->data));
        // Sinks without a file are left out. A plugin that offers two matching sinks appears
        // twice, as nothing here removes duplicates.
        if (!file.empty()) files.push_back(std::move(file));
    }
    gst_plugin_feature_list_free(sinks);
    return files;
}

}  // namespace lumaris::webrtc::testing
