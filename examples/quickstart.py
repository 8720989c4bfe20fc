"""A tour of Kavrel: people, their tags and their owners, queried by attribute."""

import sys

from Kavrel import Index, Indexable, PyQueryExpr as Q


class Person(Indexable):
    def __str__(self):
        return self.name


def names(objs):
    return sorted(str(o) for o in objs)


alice = Person(name="Alice", age=34, height=1.68, admin=True, tags=["red", "ops"])
bob = Person(name="Bob", age=27, height=1.82, admin=False, tags=["blue"])
carol = Person(name="Carol", age=41, height=1.75, admin=False, tags=["red", ["nested", "gold"]])
dave = Person(name="Dave", age=19, height=1.91, admin=False, tags=[])
for pet, owner in (("Rex", alice), ("Tom", bob), ("Kit", carol)):
    owner.pet = Person(name=pet, age=3, owner=owner)

people = Index()
people.add_object(alice)
people.add_object_many([bob, carol, dave])
print("everyone:             ", names(people.collect()))

print("age == 27:            ", names(people.get_by_attribute(age=27)))
print("admins:               ", names(people.get_by_attribute(admin=True)))
queries = {
    "age != 27": Q.ne("age", 27),
    "age > 30": Q.gt("age", 30),
    "age >= 34": Q.ge("age", 34),
    "age < 27": Q.lt("age", 27),
    "age <= 27": Q.le("age", 27),
    "20 <= age <= 40": Q.bt("age", 20, 40),
    "height > 1.8": Q.gt("height", 1.8),
    "name in (Bob, Dave)": Q.in_("name", ["Bob", "Dave"]),
    "name starts with 'Ca'": Q.starts_with("name", "Ca"),
    "name ends with 'e'": Q.ends_with("name", "e"),
    "name contains 'o'": Q.contains("name", "o"),
    "tags has 'red'": Q.eq("tags", "red"),
    "tags has 'gold' (nested)": Q.eq("tags", "gold"),
    "pet.name == 'Rex'": Q.eq("pet.name", "Rex"),
    "not admin and age < 30": Q.and_(Q.not_(Q.eq("admin", True)), Q.lt("age", 30)),
    "young or red": Q.or_(Q.lt("age", 20), Q.eq("tags", "red")),
}
for label, query in queries.items():
    print(f"{label + ':':22}", names(people.reduced_query(query).collect()))

print("\nA query object:", Q.and_(Q.gt("age", 30), Q.starts_with("name", "A")))

over_20 = people.reduced_query(Q.gt("age", 20))
not_admins = over_20.reduced(admin=False)
print("\nview: over 20 ->", names(over_20.collect()), "-> not admin ->", names(not_admins.collect()))

print("\nBob has a birthday party and turns 31...")
print("  age > 30 before:", names(people.reduced_query(Q.gt("age", 30)).collect()))
bob.age = 31
print("  age > 30 after: ", names(people.reduced_query(Q.gt("age", 30)).collect()))
print("  the older view sees it too:", names(over_20.reduced_query(Q.gt("age", 30)).collect()))

reds = people.reduced_query(Q.eq("tags", "red")).rebase()
print("\nrebased index of red-tagged people:", names(reds.collect()))
carol.tags = ["green"]
print("after Carol changes her tags:       ", names(reds.get_by_attribute(tags="red")))

sys.stdout.flush()
print("\nreduce the index in place to non-admins (the engine reports what it keeps on stderr):")
sys.stdout.flush()
people.reduce(admin=False)
print("everyone now:", names(people.collect()))
