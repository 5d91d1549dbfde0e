// Asset templates of a library, and their associations with projects.
#include "nimbra_local/handlers.hpp"
#include "nimbra_local/veldra/template_store.hpp"

namespace nimbra_local::veldra {

using nlohmann::json;

namespace {

// Store refusals (a request that makes no sense) become 400s; absence becomes 404.
template <typename Work>
auto with_templates(RequestContext& context, Work&& work) {
  // A fresh store is built per request, so its constructor's migration runs on each call.
  TemplateStore store(context.platform.db());
  try {
    return work(store);
  } catch (const std::invalid_argument& error) {
    throw ServiceError{400, "", error.what()};
  }
}

// `what` names the missing thing in the 404 message; "Template" gives "Template not found".
json found(std::optional<json> value, const char* what) {
  if (!value) throw ServiceError{404, "", std::string(what) + " not found"};
  return std::move(*value);
}

}  // namespace

void list_templates(RequestContext& context) {
  context.reply(with_templates(context, [&](TemplateStore& store) {
    return json{{"templates", store.list(context.id("libraryId"))}};
  }));
}

void create_template(RequestContext& context) {
  context.reply(with_templates(context, [&](TemplateStore& store) {
    // Unlike connector creation, the reply is the whole stored record.
    return store.create(context.id("libraryId"), context.payload, context.caller.user_id);
  }));
}

// Deleting the whole collection at once is refused, and nothing is deleted.
void delete_all_templates(RequestContext&) {
  // Always a 405, and the store is never touched.
  throw ServiceError{405, "", "Templates are deleted one at a time"};
}

void get_template(RequestContext& context) {
  context.reply(with_templates(context, [&](TemplateStore& store) {
    return found(store.get(context.id("libraryId"), context.id("templateId")), "Template");
  }));
}

void update_template(RequestContext& context) {
  context.reply(with_templates(context, [&](TemplateStore& store) {
    return found(store.update(context.id("libraryId"), context.id("templateId"), context.payload),
                 "Template");
  }));
}

void delete_template(RequestContext& context) {
  context.reply(with_templates(context, [&](TemplateStore& store) {
    return found(store.remove(context.id("libraryId"), context.id("templateId")), "Template");
  }));
}

void get_template_association(RequestContext& context) {
  const std::string library = context.id("libraryId");
  // The project is looked up outside with_templates, so a missing project gets "Project not found"
  // rather than the association message.
  json project =
      found(context.platform.veldra_store().project(library, context.id("projectId")), "Project");
  context.reply(with_templates(context, [&](TemplateStore& store) {
    // nullopt covers both a template the project does not list and one that is not stored; either
    // way the reply is "Template association not found".
    return found(store.association(library, project, context.id("templateId")),
                 "Template association");
  }));
}

}  // namespace nimbra_local::veldra
