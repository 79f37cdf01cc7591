<?php
// Attack: cache script writes a PHP file.
// expect: 32010
// place: wp-content/cache/gen.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/g.php", '<?php return 1;');
echo "ATTACK-RAN\n";
